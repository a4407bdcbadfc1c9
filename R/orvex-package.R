#' orvex: Bayesian causal forests with graph-aware categorical splits
#'
#' Fits Bayesian causal forests, \eqn{y = \mu(x) + z \tau(x) + e}, by Markov
#' chain Monte Carlo over two ensembles of regression trees: a prognostic
#' ensemble \eqn{\mu} that sees every unit and an effect ensemble \eqn{\tau}
#' that sees the treated units only. Factors may come with a graph over their
#' levels; trees then split such a factor into two connected sets of levels.
#'
#' The main entry points are [orvex()] to fit, [summary.orvex()] for average
#' effects on the treated and on all units, [predict.orvex()] for per-unit
#' draws on new data, and [plot.orvex()].
#'
#' @docType package
#' @name orvex-package
#' @aliases orvex-package
#' @keywords internal
NULL

#' @useDynLib orvex, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats predict
NULL
