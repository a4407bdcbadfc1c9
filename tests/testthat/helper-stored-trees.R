# Hand-written tree strings and inputs for the routines that read stored
# trees, and one runner for all three routines that keeps the console lines
# and the error message.

# Four observations (one column each): two continuous inputs and one
# categorical input whose levels are 0, 1 and 2.
stored_x_cont <- rbind(c(0.1, 0.9, 0.4, 0.7),
                       c(0.2, 0.6, 0.8, 0.1))
stored_x_cat <- rbind(c(2L, 0L, 1L, 1L))
stored_levels <- list(0:2)

# One single-split tree of each rule kind, and which observations each sends
# to its left leaf (node 2).
aa_tree <- function(left, right) {
  # continuous input 1 < 0.5
  sprintf("1 r 1 0 0.5 1\n2 m %s \n3 m %s \n", left, right)
}
cat_tree <- function(left, right) {
  # categorical input 0 with K = 3: levels {0, 2} left ("a"), {1} right ("4")
  sprintf("1 r 0 1 0 3 a 4 \n2 m %s \n3 m %s \n", left, right)
}
rc_tree <- function(left, right) {
  # input 0 - input 1 < 0.25
  sprintf("1 r 0 0 0.25 0 1 1 -1 \n2 m %s \n3 m %s \n", left, right)
}
goes_left <- list(aa = c(TRUE, FALSE, FALSE, TRUE),
                  cat = c(TRUE, TRUE, FALSE, FALSE),
                  rc = c(TRUE, FALSE, TRUE, FALSE))

# A draw of the three trees above from six leaf values (left, right of each),
# and the sum of the leaf values it gives each observation.
three_trees <- function(v) {
  c(aa_tree(v[1], v[2]), cat_tree(v[3], v[4]), rc_tree(v[5], v[6]))
}
three_tree_sums <- function(v) {
  ifelse(goes_left$aa, v[1], v[2]) + ifelse(goes_left$cat, v[3], v[4]) +
    ifelse(goes_left$rc, v[5], v[6])
}
leaf_values <- list(c(-1, 2, 10, 20, 100, 200),
                    c(0.5, -0.5, 1, 3, 0, 4),
                    c(0.25, 1.75, -3, 3, 7, -7))
stored_draws <- lapply(leaf_values, three_trees)
# Draws by observations, on the model's scale.
stored_sums <- do.call(rbind, lapply(leaf_values, three_tree_sums))

# Calls one of the reading routines ("predict", "satt" or "weighted") with the
# stored inputs unless told otherwise. Returns the value (NULL on error), the
# console lines and the error message (NULL without error).
read_stored <- function(routine, draws = stored_draws, X_cont = stored_x_cont,
                        X_cat = stored_x_cat, is_tau = FALSE, y_mean = 0,
                        y_sd = 1, levels = stored_levels, probs = 0.5,
                        weights = rep(1, max(ncol(X_cont), ncol(X_cat))),
                        verbose = TRUE, print_every = 1L) {
  args <- switch(routine,
    predict = list("_orvex_predict_kestrum", draws, X_cont, X_cat, is_tau,
                   y_mean, y_sd, levels, verbose, print_every),
    satt = list("_orvex_compute_SATT", draws, X_cont, X_cat, is_tau, y_mean,
                y_sd, probs, levels, verbose, print_every),
    weighted = list("_orvex_compute_weighted_SATT", draws, X_cont, X_cat,
                    weights, is_tau, y_mean, y_sd, probs, levels, verbose,
                    print_every))
  value <- NULL
  error <- NULL
  console <- utils::capture.output(
    value <- tryCatch(do.call(.Call, c(args, PACKAGE = "orvex")),
                      error = function(e) {
                        error <<- conditionMessage(e)
                        NULL
                      }))
  list(value = value, console = console, error = error)
}

reading_routines <- c("predict", "satt", "weighted")

# The console lines of a call that reads every draw: the sizes line and the
# progress lines of the draws in `due`.
sizes_line <- function(nd, M, n = 4, p_cont = 2, p_cat = 1) {
  sprintf("nd = %d M = %d n = %d p_cont = %d p_cat = %d", nd, M, n, p_cont,
          p_cat)
}
progress_lines <- function(due, nd) sprintf("  Iteration: %d of %d", due, nd)
