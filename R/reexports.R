#' @importFrom posterior as_draws as_draws_array as_draws_df as_draws_matrix
#' @importFrom stats coef fitted nobs residuals
NULL

#' @export
posterior::as_draws
