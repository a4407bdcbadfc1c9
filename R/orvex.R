#' Prior settings for a Bayesian causal forest
#'
#' The defaults follow the published conventions for Bayesian causal forests
#' (Hahn, Murray and Carvalho, 2020) except for the depth prior of the effect
#' ensemble, the prognostic fit's scale and the prior of the residual variance
#' (see below), stated on the scale of the standardised outcome (mean 0,
#' standard deviation 1). Adaptive coding and the effect trees' depth prior
#' left at `NULL` are chosen by the outcome's model when the fit is made.
#'
#' * Leaf values have prior mean 0 and standard deviation `sd_mu / sqrt(n_trees_mu)`
#'   in the prognostic ensemble and `sd_tau / sqrt(n_trees_tau)` in the effect
#'   ensemble, so that a priori \eqn{\mu(x)} has standard deviation `sd_mu` (two
#'   outcome standard deviations: the prognostic part may explain most of the
#'   outcome) and \eqn{\tau(x)} standard deviation `sd_tau` (one: effects are
#'   expected to be smaller than the outcome's spread, which shrinks them toward
#'   zero and towards homogeneity).
#' * The residual variance has a scaled inverse chi-square prior with `nu`
#'   degrees of freedom whose scale is chosen so that the prior puts probability
#'   `q` on a residual standard deviation below `sighat`, that is
#'   `lambda = sighat^2 * qchisq(1 - q, nu) / nu`. Without `sighat`, it is the
#'   residual standard deviation of a linear model of the outcome on the
#'   treatment and the prognostic covariates: a rough over-estimate of the noise
#'   that the trees will reduce. The defaults, `nu = 10` and `q = 0.75`, are
#'   the conservative setting of Chipman, George and McCulloch (2010): their
#'   usual setting, `nu = 3, q = 0.9`, puts more weight on a small residual
#'   variance, which lets the trees take up part of the noise and makes the
#'   chains mix more slowly, at the same bias.
#' * With `sparse = TRUE` in [orvex()], the splitting probabilities get a
#'   Dirichlet prior whose sparsity parameter has a Beta(`a_u`, `b_u`) prior.
#'
#' * Tree depth: in each ensemble a node at depth \eqn{d} splits with
#'   probability \eqn{base (1 + d)^{-power}}, with `(base, power)` given by
#'   `depth_mu` and `depth_tau`. `depth_mu` defaults to \eqn{(0.95, 2)}. For
#'   a continuous outcome without groups the effect trees' base is drawn by
#'   the chain (see "Drawn depth" below) with power 2, starting from
#'   \eqn{(0.25, 2)}, which was the fixed default of versions 0.6.0 to 0.7.0:
#'   effect trees that seldom split shrink towards an effect that varies
#'   little unless the data insist, and much of the error of per-unit effects
#'   from tree ensembles is spurious variation. A `depth_tau` that is set is
#'   kept fixed unless `sample_depth_tau` is set too. A fit with groups
#'   keeps \eqn{(0.95, 2)}: on its simulations the shallow prior changed
#'   nothing. A binary outcome gets \eqn{(0.95, 1)}, effect trees that split
#'   more readily than the prognostic ones: a 0/1 outcome says little about
#'   each unit, and on its simulations (`bench/binary.R`) the shallow prior
#'   made its unit effects 5-11% less accurate, while \eqn{(0.95, 1)} made
#'   them 3-5% more accurate than \eqn{(0.95, 2)} on 2,000 units and 1-2% on
#'   500 where the effect varies, and changed them by about 1% where the
#'   latent effect is constant; drawing its base made them 2-6% less
#'   accurate where the effect varies. The published default, `c(0.25, 3)`,
#'   shrinks harder still.
#' * Drawn depth: with `sample_depth_tau` the base of the effect trees' depth
#'   prior is not fixed but has a uniform prior over a grid of bases, by
#'   default 20 evenly spaced on the log scale from 0.05 to 0.95 (as much
#'   prior mass below 0.22 as above it); the power stays that of
#'   `depth_tau`, whose base is where the chain starts. Each iteration draws
#'   the base from its conditional given the effect trees, after the leaf
#'   sds. Only the trees' shapes enter that conditional: the product over
#'   their nodes of the probability of splitting where a node splits and of
#'   not splitting where it is a leaf. Effect trees that keep splitting then
#'   raise the base, and trees that stay stumps lower it, so the data choose
#'   between effects that vary and effects that do not. The fit holds the
#'   draws as `depth_tau` (iterations x base and power x chains).
#' * Leaf scale: with `sample_sd_mu = TRUE` (or `sample_sd_tau = TRUE`) the
#'   ensemble's leaf standard deviation is not fixed at `sd_mu /
#'   sqrt(n_trees_mu)` but sampled: its square has an inverse-gamma prior of
#'   shape 3 whose mean is the square of that value, and each iteration draws
#'   it from its conditional given the ensemble's leaves, after sigma. The
#'   fit then holds the draws as `leaf_sd` (on the outcome's scale). Off by
#'   default: the sampled prognostic leaf sd makes the chains of the average
#'   effect mix faster, but it also lets the prognostic fit shrink, and where
#'   units are treated according to their expected outcome part of the
#'   confounding then goes into the effect.
#' * Adaptive coding: with `adaptive_coding = TRUE` the treatment enters as
#'   \eqn{y = \mu(x) + b_z \tau(x) + e} with \eqn{b_0, b_1 \sim N(0, 1/2)}
#'   (Hahn, Murray and Carvalho 2020): the effect trees are fitted to every
#'   unit, controls with basis \eqn{b_0} and treated units with \eqn{b_1},
#'   each \eqn{b} is drawn from its normal conditional after the trees, and the
#'   treatment effect is \eqn{(b_1 - b_0) \tau(x)}. Every reader of the fit
#'   (summaries, [predict.orvex()], [effect_draws()], importance) gives that
#'   effect, and `type = "mu"` gives the controls' expected outcome \eqn{\mu(x)
#'   + b_0 \tau(x)}; the fit holds the draws of \eqn{(b_0, b_1)} as `coding`.
#'   The moderating covariates are then scaled over all units rather than the
#'   treated ones. On by default for a continuous outcome without groups,
#'   together with the depth prior above; off for a binary outcome or a fit
#'   with groups.
#' * Prognostic scale: with `scale_mu = TRUE` the prognostic fit is
#'   \eqn{\eta f(x)}, \eqn{f} the sum of the prognostic trees, with a
#'   standard Cauchy prior on \eqn{\eta} (as a normal of precision
#'   \eqn{\gamma}, \eqn{\gamma \sim Gamma(1/2, rate 1/2)}); each iteration
#'   draws \eqn{\eta} from its normal conditional given the trees, then
#'   \eqn{\gamma}. The prognostic trees are kept scaled, so every reader
#'   gives \eqn{\eta f(x)}; the fit holds the draws of \eqn{\eta} as
#'   `mu_scale`. Off by default, for the same reason as the sampled leaf sd:
#'   faster mixing, and a bias where treatment follows the expected outcome.
#' * Why these defaults: on sixteen simulated designs with known truth (250 to
#'   1,000 units, 5 to 11 covariates, 50 replicates each; `bench/suite.R` in the
#'   sources), adaptive coding with `depth_tau = c(0.25, 2)` gave unit effects
#'   whose error was 17 to 58% below that of plain coding with `c(0.95, 2)` in
#'   seven designs, within 3% in seven, and 8% and 20% above in two (the designs
#'   of Hahn, Murray and Carvalho with 250 units, where the effect varies
#'   strongly and the sample is small), and kept the average effect's coverage.
#'   The error of its unit effects was at most 1.07 times that of the better of
#'   stochtree and grf in every design, against up to 1.83 times for plain
#'   coding. `orvex_prior(adaptive_coding = FALSE, depth_tau = c(0.95, 2))`
#'   gives the defaults of earlier versions. Adding `scale_mu = TRUE`, as the
#'   published defaults do, makes the chains mix faster but covered the average
#'   effect in only 0.84 to 0.86 of fits in two confounded designs. Drawing the
#'   effect trees' base (since 0.8.0; eighteen designs of 250 to 5,000 units and
#'   5 to 50 covariates, 100 replicates each, 50 on 5,000 units; with 50 effect
#'   trees) lowered the unit effects' error by 4 to 34% in six designs (most on
#'   the LaLonde covariates, where the effect barely varies, and on the
#'   Nie-Wager designs whose effect varies most), raised it by 3 to 4% in two
#'   and changed it by less than 2% in ten, at 0.99 to 1.08 times the CPU time
#'   (median 1.03); of the 1,750 fits, 9 more and 20 fewer had an interval that
#'   covers the average effect. Against the best of bcf, stochtree and grf its
#'   unit effects were behind in one design of eighteen, against three with the
#'   fixed `c(0.25, 2)`, which `orvex_prior(sample_depth_tau = FALSE)` gives
#'   back. With 25 effect trees besides (the default since 0.8.0, see
#'   `n_trees_tau` in [orvex()]) the unit effects' error was 0.53 to 1.01 times
#'   that of 0.7.0 in every design, and the average effect's intervals covered
#'   it in 0.92 to 0.98 of fits except in the two designs that no system covers
#'   well.
#'
#' @section Binary outcomes: A binary outcome is modelled on the latent
#'   probit scale, where the noise has standard deviation 1 and \eqn{\mu(x)}
#'   is centred on the offset `qnorm(mean(y))`. There the defaults are `sd_mu
#'   = 2` and `sd_tau = 0.5`. A priori, when half the units have the event,
#'   half of the risk differences are then below 0.034 in size, 90% below 0.2
#'   and 99% below 0.38: a treatment that moves a risk by 40 points is
#'   possible but rare. The prognostic part is left wide (a quarter of the
#'   units' risks under control a priori below 0.01 or above 0.99) because a
#'   risk difference is largest where the risk is near one half: a prognostic
#'   fit pulled towards the mean risk (`sd_mu = 1`) overstated the average
#'   risk difference by 0.027 on a simulation with known truth, where `sd_mu
#'   = 2` left no bias (`bench/binary.R`, which also prints this prior
#'   predictive check). `nu`, `q` and `sighat` are not used: the noise's
#'   scale is fixed.
#'
#' The simulations behind these defaults, and their figures, are in the
#' section "How the defaults were chosen" of `vignette("orvex")`.
#'
#' @param sd_mu,sd_tau Prior standard deviation of \eqn{\mu(x)} and \eqn{\tau(x)}
#'   in units of the outcome's standard deviation, or for a binary outcome on
#'   the latent probit scale. `NULL` takes the outcome's default: 2 and 1 for
#'   a continuous outcome, 2 and 0.5 for a binary one (see the section on
#'   binary outcomes).
#' @param nu Degrees of freedom of the prior of the residual variance.
#' @param q Prior probability that the residual standard deviation is below
#'   `sighat`.
#' @param sighat Rough residual standard deviation on the outcome's scale, or
#'   `NULL` to estimate it with a linear model. The model has one dummy column
#'   per factor level but the first; while that makes at most 100 columns in
#'   all (intercept, treatment and prognostic covariates included) it is
#'   fitted as it stands. Above that size its cost would grow with the cube of
#'   the number of levels, so the factors with more than 10 levels are
#'   absorbed instead: the outcome and the other columns are demeaned within
#'   their levels (alternating between such factors until the changes are
#'   negligible), which gives the same residuals at a cost linear in the
#'   number of units and levels. Each absorbed factor then counts one degree of
#'   freedom per level present (less one for each absorbed factor after the
#'   first, which is exact for one absorbed factor and can understate the
#'   degrees of freedom left when several are nested).
#' @param a_u,b_u Parameters of the Beta prior of the sparsity parameter.
#' @param group_scale Scales \eqn{A_1, A_2}, in outcome standard deviations,
#'   of the half-t priors of the standard deviations of the group intercepts
#'   and of the group effects, for fits with `groups` (see [orvex()]).
#' @param depth_mu,depth_tau Depth prior of the prognostic and of the effect
#'   ensemble: `c(base, power)`, base at least 0 and below 1, power at least
#'   0. `depth_tau = NULL` leaves it to the outcome's model (see "Tree depth").
#' @param sample_sd_mu,sample_sd_tau Whether the leaf standard deviation of
#'   the prognostic (effect) ensemble is sampled rather than fixed, `TRUE` or
#'   `FALSE`.
#' @param adaptive_coding Whether the treatment is coded adaptively, `TRUE` or
#'   `FALSE`; `NULL` codes it adaptively for a continuous outcome without
#'   groups.
#' @param scale_mu Whether the prognostic fit has a sampled scale, `TRUE` or
#'   `FALSE`.
#' @param sample_depth_tau Whether the base of the effect trees' depth prior
#'   is drawn by the chain (see "Drawn depth"): `TRUE` draws it from the 20
#'   default bases, a numeric vector of at least two bases above 0 and below
#'   1 from those, `FALSE` keeps `depth_tau` fixed; `NULL` draws it for a
#'   continuous outcome without groups whose `depth_tau` is left unset.
#' @return A list of class `"orvex_prior"`.
#' @references Chipman, H. A., George, E. I. and McCulloch, R. E. (2010). BART:
#'   Bayesian additive regression trees. The Annals of Applied Statistics 4(1),
#'   266-298.
#'
#'   Hahn, P. R., Murray, J. S. and Carvalho, C. M. (2020). Bayesian regression
#'   tree models for causal inference: regularization, confounding, and
#'   heterogeneous effects. Bayesian Analysis 15(3), 965-1056.
#' @examples
#' orvex_prior(sd_tau = 0.5)
#' # The published default depth prior of the effect ensemble:
#' orvex_prior(depth_tau = c(0.25, 3))
#' # The defaults of versions before 0.6.0:
#' orvex_prior(adaptive_coding = FALSE, depth_tau = c(0.95, 2))
#' @export
orvex_prior <- function(sd_mu = NULL, sd_tau = NULL, nu = 10, q = 0.75, sighat = NULL,
                        a_u = 0.5, b_u = 1, depth_mu = c(0.95, 2), depth_tau = NULL,
                        sample_sd_mu = FALSE, sample_sd_tau = FALSE, adaptive_coding = NULL,
                        scale_mu = FALSE, group_scale = c(1, 0.5), sample_depth_tau = NULL) {
  positive <- function(x, name) {
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
      abort("`", name, "` must be a single positive number.")
    }
    as.numeric(x)
  }
  sighat <- if (!is.null(sighat)) positive(sighat, "sighat")
  if (!is.numeric(q) || length(q) != 1L || !is.finite(q) || q <= 0 || q >= 1) {
    abort("`q` must be a single number between 0 and 1.")
  }
  flag <- function(x, name) {
    if (!is.logical(x) || length(x) != 1L || is.na(x)) abort("`", name, "` must be TRUE or FALSE.")
    x
  }
  depth <- function(x, name) {
    if (!is.numeric(x) || length(x) != 2L || !all(is.finite(x)) || x[1L] < 0 || x[1L] >= 1 ||
        x[2L] < 0) {
      abort("`", name, "` must be two numbers: a base at least 0 and below 1, and a power at least 0.")
    }
    as.numeric(x)
  }
  structure(list(sd_mu = if (!is.null(sd_mu)) positive(sd_mu, "sd_mu"),
                 sd_tau = if (!is.null(sd_tau)) positive(sd_tau, "sd_tau"),
                 nu = positive(nu, "nu"), q = q, sighat = sighat,
                 a_u = positive(a_u, "a_u"), b_u = positive(b_u, "b_u"),
                 depth_mu = depth(depth_mu, "depth_mu"),
                 depth_tau = if (!is.null(depth_tau)) depth(depth_tau, "depth_tau"),
                 sample_sd_mu = flag(sample_sd_mu, "sample_sd_mu"),
                 sample_sd_tau = flag(sample_sd_tau, "sample_sd_tau"),
                 adaptive_coding = if (!is.null(adaptive_coding)) flag(adaptive_coding, "adaptive_coding"),
                 scale_mu = flag(scale_mu, "scale_mu"),
                 group_scale = group_scale_setting(group_scale),
                 sample_depth_tau = if (!is.null(sample_depth_tau)) depth_bases_setting(sample_depth_tau)),
            class = "orvex_prior")
}

#' Tree moves of the sampler
#'
#' Settings of the Markov chain that change how fast it explores the
#' posterior, never which posterior it samples.
#'
#' Every iteration proposes one change to each tree: it grows a leaf into two
#' or prunes two leaves back into one (half the time each). With `change`
#' above 0, that share of the proposals instead redraws the rule of a
#' node whose children are both leaves, from the rule prior at that node, and
#' keeps it by a Metropolis-Hastings test: the tree keeps its shape and moves
#' its split. With `leaf_shift = TRUE`, each iteration then moves every leaf
#' of the prognostic trees by one common amount and every leaf of the effect
#' trees by another, both drawn from their joint conditional posterior: the
#' overall level of each ensemble (the prognostic mean, the average effect)
#' then moves in one step instead of one tree at a time.
#'
#' With `swap` above 0, that share of the proposals instead picks a split
#' node whose parent is split too and exchanges their two rules, kept by a
#' Metropolis-Hastings test whose ratio carries the rule prior of every rule
#' below them (a cutpoint's range and a factor's open levels depend on the
#' rules above): a split can move up or down the tree without the tree
#' shrinking first. Rules that cut a factor's levels along a graph take no
#' part.
#'
#' With `tempering`, each chain runs beside tempered companions, one per
#' power \eqn{b} given: a companion samples the prior times the likelihood
#' to the power \eqn{b < 1}, as if the noise variance were \eqn{\sigma^2 /
#' b}, so its trees are smaller and move more freely. After every iteration,
#' neighbouring powers (1 and the first, the first and the second, ...)
#' propose to exchange their states, accepted with probability
#' \eqn{\min(1, \exp((b_i - b_j)(l_j - l_i)))}, \eqn{l} the log likelihood
#' of a state. The chain at power 1 still samples the posterior, and only its
#' draws are kept; each companion costs about one more chain's time. How often
#' exchanges are accepted is in the fit's `exchanges` (proposed and accepted,
#' per chain and pair); neighbouring powers need to be closer on more units
#' (0.1 apart accepted about 37% of exchanges on 250 units). A continuous
#' outcome only.
#'
#' By default (`change` and `swap` left `NULL`) a fit without `groups` gets
#' the shares of Chipman, George and McCulloch (1998): 40% of proposals
#' change a rule, 10% swap two, the rest grow or prune; a fit with `groups`
#' grows and prunes only, since on the multi-site design of `bench/groups.R`
#' the moves gained nothing. Setting either share leaves the other at 0
#' unless it is set too. The shares were chosen by measurement on the simulation design
#' of Hahn, Murray and Carvalho (2020) (`bench/mixing.R` in the package's
#' source repository; figures in its `bench/results.md`): on chains of 5,000
#' draws (eight cells, 50 replicates each) they gave the average treatment
#' effect 1.04 to 1.71 times the effective draws per iteration of grow and
#' prune alone (geometric mean 1.37) and sigma 1.02 to 1.52 times (1.27), at
#' 5 to 7% more CPU time (paired), 0.99 to 1.65 times per CPU second (1.31); on
#' chains of 1,000 draws 0.97 to 1.55 and 0.82 to 1.61 times; bias, RMSE and
#' coverage stayed within the replicates' noise, there and on the other
#' designs of `bench/suite.R`. On the binary design of `bench/binary.R` (six
#' cells, 50 replicates) the effect's effective draws stayed as they were
#' (1.00 to 1.03 times) and more fits passed their diagnostics on 2,000 units
#' (0.88 against 0.78 with a common outcome, 0.48 against 0.28 with a rare
#' one); on the multi-site design 1.02 and 0.93 times (+- 0.11 and 0.14).
#' The leaf shift appeared to raise the average
#' treatment effect's effective draws per iteration 1.01 to 1.21 times on
#' chains of 1,000 draws, but on chains of 5,000 draws its effect went either
#' way (0.55 to 1.19 times for the effect and 0.78 to 1.77 for sigma, 16
#' replicates per cell): short chains overstate such gains. Swaps alone
#' (`swap = 0.1`) gave 0.89 to 1.36 times on chains of 1,000 draws.
#'
#' With `warm_start` above 0, each chain first regrows every tree from the
#' root that many times, as the sweeps of He and Hahn (2023) do: at each node
#' it chooses between stopping and each of up to 32 splits per input found in
#' the node's data, with probability proportional to the prior's weight times
#' the integrated likelihood of the leaves, keeping five units or more on each
#' side; the other updates (sigma, the coding, ...) follow every sweep. Those
#' sweeps are not kept and the chain samples the same posterior from there; a
#' chain that goes on ([extend()]) is not warm-started again. With grow and
#' prune proposals only, ten sweeps put sigma within about one posterior sd of
#' its posterior mean from the first iteration, where a chain from single
#' leaves starts about nine sds away and takes 50 to 100 iterations to get
#' there (medians over 20 replicates of that design's linear cell with 250
#' units), but they did not make the chains mix faster or agree sooner: on its
#' eight cells (50 replicates each, 500 burn-in iterations) they gave 0.73 to
#' 1.29 times the average treatment effect's effective draws per iteration
#' (geometric mean 0.96) and sigma 0.80 to 1.23 times (0.99), and no more fits
#' passed their diagnostics; with the burn-in cut to 100, sigma kept 0.70 to
#' 1.02 of its effective draws with a warm start and 0.69 to 0.98 without. So
#' it is off by default.
#'
#' Tempering is the one setting that changes how far a chain travels, not
#' only how it steps: at the 0.8.0 defaults, companions at 0.95 and 0.9 gave
#' the average treatment effect 3.2 to 5.8 times the effective draws per
#' iteration in the eight cells of that design (50 replicates each) and sigma
#' 2.1 to 3.6 times, with the same bias, RMSE and coverage, and companions at
#' 0.97 and 0.94 did better still (3.6 to 6.6 and 2.6 to 3.0 times where both
#' were run); one companion at 0.95 gave 1.5 to 3.4 times for either. Two
#' companions cost 2.8 to 3.7 times the CPU time (`bench/paired-cpu.R`), so
#' per CPU second the effect's effective draws rose 1.1 to 2.2 times on that
#' design and sigma's 0.7 to 1.3 times, and on the LaLonde data, whose chains
#' already mix well, the effect's fell by half. It is therefore not the
#' default: use it, say `orvex_moves(tempering = c(0.97, 0.94))`, for a fit
#' whose chains disagree (R-hat above 1.01) after [extend()]. With
#' `n_draws = "auto"` and companions at 0.95 and 0.9, 63 to 96% of fits on
#' that design passed their diagnostics within the default budget, against
#' 8 to 88% without (24 replicates per cell), at up to three times the CPU
#' time.
#'
#' @param change Share of tree proposals that change a rule, at least 0 and
#'   below 1, or `NULL` (the default) for the outcome's default share (see
#'   Details).
#' @param leaf_shift Whether each iteration shifts all leaves of each
#'   ensemble, `TRUE` or `FALSE`.
#' @param tempering The likelihood powers of each chain's tempered companions,
#'   decreasing from below 1 to above 0, such as `c(0.95, 0.9)`; `NULL` (the
#'   default) for none.
#' @param swap Share of tree proposals that swap a node's rule with its
#'   parent's, at least 0 and below 1, or `NULL` (the default) as for
#'   `change`; `change` and `swap` together below 1.
#' @param warm_start Sweeps that regrow every tree from the root before each
#'   chain's first iteration, a whole number from 0 (the default: trees start
#'   as single leaves) to 1000; their draws are not kept.
#' @return A list of class `"orvex_moves"`.
#' @references Chipman, H. A., George, E. I. and McCulloch, R. E. (1998).
#'   Bayesian CART model search. Journal of the American Statistical
#'   Association 93(443), 935-948.
#'
#'   Geyer, C. J. (1991). Markov chain Monte Carlo maximum likelihood.
#'   Computing Science and Statistics: Proceedings of the 23rd Symposium on
#'   the Interface, 156-163.
#'
#'   Hahn, P. R., Murray, J. S. and Carvalho, C. M. (2020). Bayesian regression
#'   tree models for causal inference: regularization, confounding, and
#'   heterogeneous effects. Bayesian Analysis 15(3), 965-1056.
#'
#'   He, J. and Hahn, P. R. (2023). Stochastic tree ensembles for regularized
#'   nonlinear regression. Journal of the American Statistical Association
#'   118(541), 551-570.
#'
#'   Liu, J. S. and Sabatti, C. (2000). Generalised Gibbs sampler and
#'   multigrid Monte Carlo for Bayesian computation. Biometrika 87(2),
#'   353-369.
#' @examples
#' # The default moves with the joint leaf shift:
#' orvex_moves(leaf_shift = TRUE)
#' # Grow and prune proposals only, the sampler of versions before 0.11.0:
#' orvex_moves(change = 0, swap = 0)
#' # Each chain beside two tempered companions:
#' orvex_moves(tempering = c(0.97, 0.94))
#' @export
orvex_moves <- function(change = NULL, leaf_shift = FALSE, tempering = NULL, swap = NULL, warm_start = 0) {
  check_share(change, "change")
  check_share(swap, "swap")
  # Either set alone leaves the other move out; both unset take the
  # outcome's default shares (moves_setting()).
  if (!is.null(change) || !is.null(swap)) {
    if (is.null(change)) change <- 0
    if (is.null(swap)) swap <- 0
  }
  if (!is.null(change) && change + swap >= 1) {
    abort("`change` and `swap` must add up to less than 1: the rest of the proposals grow or prune.")
  }
  check_flag(leaf_shift, "leaf_shift")
  if (!is.numeric(warm_start) || length(warm_start) != 1L || !is.finite(warm_start) || warm_start < 0 ||
      warm_start != round(warm_start) || warm_start > 1000) {
    abort("`warm_start` must be a whole number of sweeps from 0 to 1000.")
  }
  if (!is.null(tempering) &&
      (!is.numeric(tempering) || !length(tempering) || anyNA(tempering) ||
       any(tempering <= 0 | tempering >= 1) || any(diff(tempering) >= 0))) {
    abort("`tempering` must be NULL or powers that decrease from below 1 to above 0, such as c(0.95, 0.9).")
  }
  structure(list(change = if (!is.null(change)) as.numeric(change), leaf_shift = leaf_shift,
                 tempering = if (!is.null(tempering)) as.numeric(tempering),
                 swap = if (!is.null(swap)) as.numeric(swap), warm_start = as.integer(warm_start)),
            class = "orvex_moves")
}

#' Fit a Bayesian causal forest
#'
#' Models the outcome as \eqn{y = \mu(x) + z \tau(x) + e}, \eqn{e \sim N(0,
#' \sigma^2)}, where \eqn{\mu} (the prognostic part) is a sum of `n_trees_mu`
#' regression trees on the control covariates and \eqn{\tau} (the treatment
#' effect) a sum of `n_trees_tau` trees on the moderating covariates, and
#' samples the posterior by Markov chain Monte Carlo.
#'
#' @section Covariates: `x_control` and `x_moderate` are data frames or numeric
#'   matrices with one row per unit. Numeric and logical columns are continuous
#'   inputs; factors (also ordered ones) are categorical inputs whose levels
#'   are used as they stand, unused levels included. Character columns are
#'   rejected: convert them with [factor()], which makes the set of levels
#'   explicit. Each continuous input is mapped to \eqn{[-1, 1]} by the minimum
#'   and maximum of the units its ensemble is fitted on (all units for \eqn{\mu};
#'   for \eqn{\tau} all units under adaptive coding, else the treated units),
#'   since the trees draw cutpoints uniformly
#'   in that interval; new data are mapped the same way. An input that does not
#'   vary over those units cannot be split usefully and is left out. Columns
#'   with the same name in `x_control` and `x_moderate` must hold the same
#'   values: [predict.orvex()] reads both from one data frame.
#'
#' @section Propensity score: The prognostic ensemble also sees an estimate of
#'   \eqn{P(z = 1 \mid x)} (as the column `pihat`). When treatment assignment
#'   depends strongly on the covariates, a model without it may attribute part
#'   of the prognostic signal to the effect as a side effect of regularisation
#'   ("regularisation-induced confounding"); a prognostic ensemble that can
#'   split on the propensity directly guards against this. By default
#'   (`pihat = NULL`, the same as `pihat = "bart"`) the score is the posterior
#'   mean probability of a probit regression-tree ensemble on all covariates
#'   of `x_control` and `x_moderate` (50 trees, one chain of 250 burn-in and
#'   500 kept iterations, fitted by the package's own sampler with latent
#'   normal variables, seeded from `seed`), which finds interactions and
#'   non-linear assignment that a logistic regression on main effects
#'   misses. `pihat = "glm"` asks for that logistic regression, `"ranger"`
#'   for the out-of-bag estimates of a probability forest of the ranger
#'   package (500 trees), a numeric vector gives the scores yourself, and
#'   `pihat = FALSE` fits without any. The method is kept in the fit and
#'   shown by `print()` and `summary()`; the scores are `fit$pihat`. The fit
#'   keeps the tree ensemble or the logistic regression, so [predict.orvex()]
#'   scores new units itself; a forest's fits need the new units' scores as
#'   `pihat`. The tree ensemble is the default because, where assignment
#'   follows the prognosis through an interaction, its score gave the average
#'   effect a smaller bias and better-calibrated intervals than the logistic
#'   regression, the forest or no score (see
#'   "How the defaults were chosen" in `vignette("orvex")`).
#'
#'   A continuous outcome's fit without groups gives the score to the effect
#'   trees as well (`pihat_in = "both"`). Where few units of the other arm
#'   resemble a unit, effect trees that cannot split on the score lend that
#'   unit the effect of units with overlap, with an interval as narrow as
#'   theirs; trees that can give such units an effect of their own, as
#'   uncertain as the data leave it. On eighteen simulated designs
#'   (`bench/suite.R`, 100 replicates each) this made the intervals of the
#'   average effect cover more often in nine designs (0.33 to 0.48 where
#'   assignment reaches 0.97 on an exponential surface) and less often in
#'   three (by 0.01 to 0.04), and the unit effects 2 to 6% more accurate in
#'   six (where the effect varies with what drives assignment) but 3 to 6%
#'   less accurate in the four designs of Hahn, Murray and Carvalho and 4% in
#'   one with a constant effect. A binary outcome's and a grouped fit's unit
#'   effects were 1 to 3% less accurate with it (`bench/binary.R`,
#'   `bench/groups.R`), so they keep `"control"`. The summaries of heterogeneity
#'   ([effect_tree()], [variable_importance()], [effect_projection()],
#'   [effect_curve()]) describe the effect by the covariates, not by the
#'   score.
#'
#'   Overlap: scores that are 0 or 1 for every unit (for example the treatment
#'   itself) are refused, and scores below 0.01 or above 0.99 give one warning
#'   with the number of treated and control units outside that band: their
#'   effects rest on extrapolation from units unlike them.
#'
#' @section Graphs over factor levels: `graphs` is a list named by factor
#'   columns. Each element is either a symmetric adjacency matrix whose row and
#'   column names are the factor's levels (non-zero entries are edges) or a
#'   two-column matrix or data frame of level names, one edge per row. Trees
#'   then split that factor into two sets of levels that are each connected in
#'   the graph (by cutting a random spanning tree), so effects that are smooth
#'   over the graph are found with few splits. The graph applies wherever the
#'   factor is used, in either ensemble; `cut_type` chooses which spanning-tree
#'   edge is cut: 0 uniformly, 1 with probability proportional to its random
#'   weight, 2 proportional to the size of the smaller piece, 3 the heaviest
#'   edge.
#'
#' @section Chains and reproducibility: By default four chains run, on as many
#'   cores as the machine has (at most one per chain), so that [summary.orvex()]
#'   can judge convergence from chains that started apart. Each chain draws from
#'   its own L'Ecuyer-CMRG stream, derived from `seed` and the chain's index
#'   with [parallel::nextRNGStream()], so the same `seed` gives the same fit
#'   whether the chains run one after another, in `cores` forked processes or
#'   on the nodes of `cluster` (for example a PSOCK cluster over several hosts
#'   made with [parallel::makePSOCKcluster()]; the package must be installed
#'   where the workers can load it). The session's generator kind and state are
#'   put back after the fit; with `seed = NULL` one integer is drawn from the
#'   session's generator to make the seed, which is kept in the result.
#'
#'   Chains also follow the future framework: when neither `cores` nor
#'   `cluster` is given and a [future::plan()] other than sequential is set
#'   (for example `plan(multisession)`, `plan(cluster, workers = hosts)`, or a
#'   scheduler's plan from future.batchtools), each chain runs as one future on
#'   that backend, with the same draws as anywhere else. Progress is relayed
#'   while the chains run, their console lines come back labelled when each
#'   chain ends (as from `cluster`), and a chain that fails stops the fit with
#'   an error naming the chain.
#'
#'   A fit of any length can be stopped with the usual interrupt (Ctrl-C or
#'   Esc); the session stays as it was. Chains already running on a future's
#'   worker cannot be stopped from the session: they run to their end there,
#'   and their result is dropped.
#'
#' @section Grouped data: With `groups` (patients in hospitals, pupils in
#'   schools, the sites of a multi-site trial), the model becomes \eqn{y =
#'   \mu(x) + z \tau(x) + a_g + z b_g + e} for a unit of group \eqn{g}:
#'   each group has an intercept \eqn{a_g} and an effect shift \eqn{b_g}
#'   (`group_effect = "intercept"` drops \eqn{b_g}), normal with a
#'   covariance \eqn{\Sigma} of their own. The prior of \eqn{\Sigma} is that
#'   of Huang and Wand (2013) with 2 degrees of freedom: the standard
#'   deviations of the intercepts and of the effects are half-t with scales
#'   `group_scale` of [orvex_prior()] (1 and 0.5 outcome sds) and their
#'   correlation uniform, a prior that lets the data speak with few groups
#'   too. Each iteration draws every group's terms, then \eqn{\Sigma}, from
#'   their conditional posteriors after the trees. This keeps the trees for
#'   the covariates and lets the intervals account for the correlation within
#'   groups, where the group as a covariate spends trees on it and leaving it
#'   out confounds the effect with the group.
#'
#'   A unit's effect is then \eqn{\tau(x) + b_g}: [predict.orvex()],
#'   [summary.orvex()], [as_draws.orvex()] and the heterogeneity summaries
#'   include the group's term for every training unit, and `summary(fit, by =
#'   "group")` (or by the grouping column's name) gives each group's average
#'   effect. `summary()` also reports the groups' standard deviations and
#'   correlation, which `as_draws()` carries as `sd_intercept`, `sd_slope` and
#'   `correlation`. New units are predicted with their group's terms when
#'   `groups` names a group seen in fitting; for other groups, the terms are
#'   drawn from the fitted normal draw by draw, which integrates over the
#'   group the unit may belong to. On a multi-site simulation
#'   (`bench/groups.R`, 20 and 100 sites), this kept the ATE's intervals
#'   calibrated (coverage 0.96 and 0.94; leaving the site out gave 0.30 and
#'   0.00), covered the sd of the site effects 0.94 of the time, and
#'   estimated each site's effect with 10% less error than the site as a
#'   covariate with 100 sites and as well with 20 (figures in
#'   `bench/results.md`). Not for a binary outcome yet.
#'
#' @param y Outcome, one value per unit: numeric, or for a binary outcome
#'   logical, a factor of two levels (the second is the event) or numeric
#'   with the values 0 and 1 only (see the section on binary outcomes).
#' @param z Treatment: logical or 0/1 numeric, one value per unit; at least two
#'   treated and two control units.
#' @param x_control Covariates of the prognostic part \eqn{\mu}: a data frame or
#'   numeric matrix with one row per unit.
#' @param x_moderate Covariates of the effect \eqn{\tau}; by default the same as
#'   `x_control`.
#' @param pihat Propensity scores: `NULL` or `"bart"` (the default: the
#'   posterior mean of a probit tree ensemble, see the section on the
#'   propensity score), `"glm"` (logistic regression), `"ranger"` (a
#'   probability forest's out-of-bag estimates), a numeric vector of scores in
#'   \eqn{[0, 1]}, or `FALSE` for none.
#' @param graphs Optional named list of graphs over the levels of factor
#'   columns (see the section on graphs).
#' @param weights Optional non-negative unit weights for the weighted average
#'   effects reported by [summary.orvex()] (survey weights of the population
#'   the averages are about, say); they do not enter the fit. Compare
#'   `obs_weights`.
#' @param n_trees_mu,n_trees_tau Number of trees of the prognostic and of the effect
#'   ensemble. `n_trees_mu = NULL`, the default, gives 50 prognostic trees, and
#'   200 to a fit with `groups` (see `thin`). `n_trees_tau = NULL`, the default,
#'   gives 25 effect trees to a continuous outcome and 5 to a binary one: on the
#'   simulations of `bench/suite.R`, `bench/groups.R` and `bench/binary.R` fewer
#'   effect trees (whose leaves then have a wider prior, `sd_tau /
#'   sqrt(n_trees_tau)`, so that the effect's prior is the same) made the unit
#'   effects more accurate in most designs at 0.7 to 0.8 times the CPU time (see
#'   `vignette("orvex")`), though with 5 effect trees fewer binary fits on 2,000
#'   units passed their own diagnostics; 50 was the default up to 0.7.0.
#' @param n_draws Number of posterior draws kept per chain, or `"auto"`: a
#'   first round of 1,000, then rounds of [extend()] until the ATT, ATE, ATC
#'   and sigma pass the diagnostics of [summary.orvex()] (rank-normalised
#'   R-hat at most 1.01, bulk and tail effective sample sizes at least 400)
#'   or the budget (`max_draws`, `max_seconds`) is spent. Each round adds the
#'   draws that the effective sample sizes say are missing, with a quarter
#'   more. A fit keeps at most 1,000 draws per chain, so that a long run is no
#'   larger than a default fit: before a round that would pass that, the kept
#'   draws are thinned (one in 2, 3, ... kept, the last one among them) and
#'   the chains go on at the new `thin`, as if they had run at it from the
#'   start. `print()` and `summary()` say which rule ended the sampling and
#'   how far the draws were thinned. Chains of the default 50 prognostic trees
#'   converge more slowly over long runs than those of 200: on the simulation
#'   design of Hahn, Murray and Carvalho an automatic fit passed its
#'   diagnostics within the default budget in 4 to 62% of fits, against 25
#'   to 92% with `n_trees_mu = 200, thin = 1` (`bench/defaults.R`, at 0.7.0;
#'   8 to 88% at the 0.8.0 defaults), though with less accurate unit
#'   effects.
#' @param max_draws,max_seconds Budget of `n_draws = "auto"`: iterations per
#'   chain after the burn-in, counted in draws at the `thin` given, however
#'   many of them are kept; and seconds of the whole call (a round that would
#'   pass it, at the pace of the rounds before, is not started).
#' @param n_burn Number of burn-in iterations per chain.
#' @param thin Keep one iteration in `thin` after burn-in. `NULL`, the
#'   default, keeps one iteration in 3, and every iteration of a fit with
#'   `groups`: three iterations of 50 prognostic trees cost about what one of
#'   200 did, so a fit keeps as many draws, from chains three times as long,
#'   at about the same cost. Against 200 trees and every iteration (the
#'   defaults before 0.7.0), on eighteen simulated designs with known truth
#'   (`bench/suite.R`, 100 replicates each, 50 on 5,000 units) the unit
#'   effects' error fell by 7 to 21% in the four designs of Hahn, Murray and
#'   Carvalho, by 2 to 5% in six more and by less than 1% in six, and rose by
#'   2% and 4% in two, at 0.83 to 0.94 times the CPU time (1.06 on 5,000
#'   units). The average effect's error stayed as it was and its intervals
#'   covered as often, within 0.02, except in the two designs that no system
#'   covers well (0.33 against 0.39, and 0.78 against 0.82). On LaLonde's
#'   data the ATT had 1.8 times the effective draws. A binary outcome's fit gains most: its
#'   average effects' effective sample size was 2.7 to 3 times as large, its
#'   unit risk differences as accurate or more (`bench/binary.R`). A fit with
#'   `groups` keeps 200 trees and every iteration: with 50 and thin 3 its
#'   average effect was covered in 0.88 of fits on a design of 100 sites
#'   (`bench/groups.R`), against 0.94.
#' @param sparse Update the splitting probabilities of both ensembles after
#'   every iteration (a sparsity-inducing Dirichlet prior), useful with many
#'   irrelevant covariates.
#' @param cut_type How graph splits cut the spanning tree, 0 to 3; two values
#'   set the prognostic and effect ensembles separately.
#' @param chains Number of independent chains.
#' @param cores Number of chains run at once in forked processes (ignored when
#'   `cluster` is given); by default as many as the machine has cores, at most
#'   `chains`, unless a future plan is set (see the section on chains).
#' @param cluster Optional cluster from the parallel package to run the chains
#'   on.
#' @param seed Whole number that fixes every random draw, or `NULL`.
#' @param verbose Print sizes and progress from the sampler.
#' @param print_every Progress-line interval in iterations.
#' @param progress Show a progress bar over the iterations of all chains (the
#'   cli package's); by default in interactive sessions only.
#' @param prior Prior settings, from [orvex_prior()]. By default a continuous
#'   outcome without `groups` gets adaptive coding of the treatment and effect
#'   trees whose depth prior's base the chain draws, with power 2, starting
#'   where they seldom split (`depth_tau = c(0.25, 2)`); a binary outcome gets
#'   plain coding and effect trees that split more readily (`c(0.95, 1)`), and
#'   a fit with groups plain coding and `c(0.95, 2)`.
#' @param obs_weights Optional non-negative observation weights that enter the
#'   likelihood: unit \eqn{i}'s noise variance is \eqn{\sigma^2 / w_i}, as for
#'   outcomes that are averages of \eqn{w_i} measurements or that are known to
#'   be measured more or less precisely (`w` of bcf, `observation_weights` of
#'   stochtree). They change the trees, the leaf values and sigma; a unit of
#'   weight 0 tells nothing. They do not weight the reported averages: that is
#'   `weights`. Not for a binary outcome.
#' @param groups Optional grouping of the units for random effects (see the
#'   section on grouped data): a factor or vector with one value per unit, or
#'   the name of a column of `x_control` (or `x_moderate`), which is then
#'   taken out of the covariates.
#' @param group_effect `"intercept_and_slope"` (the default): each group has
#'   its own intercept and its own shift of the treatment effect;
#'   `"intercept"`: its own intercept only.
#' @param moves The sampler's tree moves and tempering, from [orvex_moves()]:
#'   how the chain explores the posterior, not which posterior it samples.
#' @param pihat_in Which ensembles see the propensity score: `"control"` (the
#'   prognostic trees only) or `"both"` (the effect trees too). `NULL`, the
#'   default, gives `"both"` to a continuous outcome without groups and
#'   `"control"` otherwise (see the section on the propensity score).
#' @param outcome `"auto"` (the default) fits the probit model to a binary
#'   `y` (logical, a two-level factor, or numeric 0/1) and the continuous
#'   model otherwise; `"continuous"` fits the continuous model to any `y`,
#'   a 0/1 one included; `"binary"` asks for the probit model and stops when
#'   `y` is not binary.
#' @return An object of class `"orvex"`: the sampled trees (packed chain by
#'   chain, from which the exact tree strings are rebuilt when read), the
#'   draws of the residual standard deviation (`sigma`, iterations x chains, on
#'   the outcome's scale, burn-in included), the split counts per input, the
#'   preprocessing recipe, and the data needed to summarise the fit. Use
#'   [summary.orvex()], [predict.orvex()] and [plot.orvex()] to read it.
#' @references Hahn, P. R., Murray, J. S. and Carvalho, C. M. (2020). Bayesian
#'   regression tree models for causal inference: regularization, confounding,
#'   and heterogeneous effects. Bayesian Analysis 15(3), 965-1056.
#'
#'   Huang, A. and Wand, M. P. (2013). Simple marginally noninformative prior
#'   distributions for covariance matrices. Bayesian Analysis 8(2), 439-452.
#' @seealso [orvex_prior()], [summary.orvex()], [predict.orvex()]
#' @examples
#' set.seed(1)
#' n <- 120
#' x <- data.frame(a = runif(n), b = factor(sample(letters[1:4], n, TRUE)))
#' z <- rbinom(n, 1, 0.5)
#' y <- x$a + z * (1 + x$a) + rnorm(n, sd = 0.3)
#' fit <- orvex(y, z, x, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 50, n_burn = 50, seed = 1)
#' summary(fit)
#'
#' # The levels of `b` lie along a path a - b - c - d; with the graph, splits
#' # keep neighbouring levels together. An spdep neighbour list or an igraph
#' # graph over the levels can be given the same way.
#' path <- cbind(c("a", "b", "c"), c("b", "c", "d"))
#' fit_graph <- orvex(y, z, x, graphs = list(b = path), n_trees_mu = 20,
#'                    n_trees_tau = 10, n_draws = 50, n_burn = 50, seed = 1)
#' summary(fit_graph)
#' @export
orvex <- function(y, z, x_control, x_moderate = x_control, pihat = NULL, graphs = NULL,
                  weights = NULL, n_trees_mu = NULL, n_trees_tau = NULL, n_draws = 1000,
                  n_burn = 500, thin = NULL, sparse = FALSE, cut_type = 0, chains = 4,
                  cores = NULL, cluster = NULL, seed = NULL, verbose = FALSE,
                  print_every = 100, progress = interactive(), prior = orvex_prior(),
                  max_draws = 20000, max_seconds = Inf, outcome = "auto", obs_weights = NULL,
                  groups = NULL, group_effect = "intercept_and_slope", moves = orvex_moves(),
                  pihat_in = NULL) {
  since <- proc.time()[["elapsed"]]
  call <- match.call()
  # Keeps the printed call short when the fit was made through do.call().
  call[[1L]] <- quote(orvex)
  # A grouped fit keeps 200 trees and every iteration: with fewer its ATE covered less often.
  kind <- if (is.null(groups)) "ungrouped" else "grouped"
  unset <- function(x, name) if (is.null(x)) default_run[[kind, name]] else x
  model <- check_model_settings(unset(n_trees_mu, "n_trees_mu"), n_trees_tau, sparse, cut_type, prior, moves)
  auto <- is.na(check_draws(n_draws))
  if (auto) {
    budget <- check_budget(max_draws, max_seconds)
    n_draws <- min(first_round_draws, budget$draws)
  }
  run <- check_run_settings(n_draws, n_burn, unset(thin, "thin"), chains, cores, cluster, seed, verbose,
                            print_every, progress)
  data <- prepare_fit_data(y, z, x_control, x_moderate, pihat, graphs, weights, prior, run$seed,
                           run$progress, outcome, obs_weights, groups, check_group_effect(group_effect),
                           pihat_in)
  run$seed <- data$seed
  model$prior <- data$prior
  model$moves <- moves_setting(model$moves, is.null(data$groups))
  if (data$binary && !is.null(model$moves$tempering)) {
    abort("`moves`: tempering needs a continuous outcome; a binary outcome's noise is fixed.")
  }
  # The effect trees follow the outcome's model, known once y is read.
  if (is.null(model$n_trees_tau)) {
    model$n_trees_tau <- default_effect_trees[[if (data$binary) "binary" else "continuous"]]
  }
  args <- sampler_args(data, model, run)
  runs <- sample_chains(args, lapply(chain_streams(run$seed, run$chains), function(s) list(seed = s)),
                        run)
  fit <- assemble_fit(runs, data, model, run, call)
  if (!auto) return(fit)
  fit <- until_converged(fit, budget, since, 0L, function(fit, k, round) {
    continue_fit(fit, k, cores, cluster, verbose, print_every, progress, round)
  })
  fit$call <- call
  fit
}

# The prognostic trees and thinning of a fit that leaves them unset.
default_run <- rbind(ungrouped = c(n_trees_mu = 50L, thin = 3L), grouped = c(n_trees_mu = 200L, thin = 1L))

# The effect trees of a fit that leaves them unset, by outcome model (a
# binary outcome takes no groups).
default_effect_trees <- c(continuous = 25L, binary = 5L)

# Draws per chain of the first round of a fit whose draws are chosen
# automatically: the default of a fixed fit.
first_round_draws <- 1000L

# The settings of the model that the fit keeps: ensemble sizes, sparsity,
# graph cuts, prior and tree moves.
check_model_settings <- function(n_trees_mu, n_trees_tau, sparse, cut_type, prior,
                                 moves = orvex_moves()) {
  check_flag(sparse, "sparse")
  if (!inherits(prior, "orvex_prior")) abort("`prior` must be made by orvex_prior().")
  if (!inherits(moves, "orvex_moves")) abort("`moves` must be made by orvex_moves().")
  list(n_trees_mu = check_count(n_trees_mu, "n_trees_mu"),
       n_trees_tau = if (!is.null(n_trees_tau)) check_count(n_trees_tau, "n_trees_tau"),
       sparse = sparse, cut_type = check_cut_type(cut_type), prior = prior, moves = moves)
}

# How long the chains run, how many, where, and what they show.
check_run_settings <- function(n_draws, n_burn, thin, chains, cores, cluster, seed, verbose,
                               print_every, progress) {
  n_draws <- check_count(n_draws, "n_draws")
  n_burn <- check_count(n_burn, "n_burn", min = 0)
  thin <- check_count(thin, "thin")
  if (n_burn + (n_draws - 1) * thin + 1 > .Machine$integer.max) {
    abort("`n_burn + (n_draws - 1) * thin + 1` must not exceed ", .Machine$integer.max, ".")
  }
  chains <- check_count(chains, "chains")
  check_cluster(cluster)
  follow_plan <- is.null(cores) && is.null(cluster) && future_plan_set()
  cores <- if (is.null(cores)) default_cores(chains) else check_count(cores, "cores")
  seed <- check_seed(seed)
  check_flag(verbose, "verbose")
  check_flag(progress, "progress")
  list(n_draws = n_draws, n_burn = n_burn, thin = thin, chains = chains, cores = cores,
       cluster = cluster, follow_plan = follow_plan, seed = seed, verbose = verbose,
       print_every = check_count(print_every, "print_every"), progress = progress)
}

# Checks and encodes the data, estimates the propensity score, and
# standardises the outcome: everything the sampler and the fit's readers
# need. Without a seed, one is drawn here from the session's generator.
# `progress`: show the propensity model's progress.
prepare_fit_data <- function(y, z, x_control, x_moderate, pihat, graphs, weights, prior, seed,
                             progress = FALSE, outcome = "auto", obs_weights = NULL, groups = NULL,
                             group_effect = "intercept_and_slope", pihat_in = NULL) {
  response <- check_outcome(y, outcome)
  y <- response$y
  binary <- response$binary
  prior <- outcome_prior(prior, binary, !is.null(groups))
  n <- length(y)
  z <- check_treatment(z, n)
  obs_weights <- check_obs_weights(obs_weights, n, binary)
  x_control <- as_covariates(x_control, "x_control", n)
  # Forced here, before `pihat` joins the prognostic covariates only.
  x_moderate <- as_covariates(x_moderate, "x_moderate", n)
  grouping <- check_groups(groups, n, x_control, x_moderate, binary)
  x_control <- grouping$x_control
  x_moderate <- grouping$x_moderate
  for (v in intersect(names(x_control), names(x_moderate))) {
    if (!identical(x_control[[v]], x_moderate[[v]])) {
      abort("`x_control` and `x_moderate` both have a column `", v, "` but with different values.")
    }
  }
  graphs <- check_graphs(graphs, list(x_control, x_moderate))
  weights <- check_weights(weights, n, z)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  pihat_in <- check_pihat_in(pihat_in, pihat, binary, !is.null(groups))
  if (!isFALSE(pihat) && "pihat" %in% names(x_control)) {
    abort("`x_control` already has a column named `pihat`.")
  }
  if (identical(pihat_in, "both") && "pihat" %in% names(x_moderate)) {
    abort("`x_moderate` already has a column named `pihat`: rename it, or keep the score out of the ",
          "effect trees with `pihat_in = \"control\"`.")
  }
  covariates <- all_covariates(x_control, x_moderate)
  propensity <- resolve_propensity(pihat, z, covariates, seed, progress)
  pihat <- propensity$scores
  if (!is.null(pihat)) x_control$pihat <- pihat
  if (identical(pihat_in, "both")) x_moderate$pihat <- pihat

  treated <- which(z == 1L)
  recipe_mu <- covariate_recipe(x_control, seq_len(n), graphs, "x_control", "the units")
  # Effect trees see the treated units, or every unit under adaptive coding.
  recipe_tau <- if (isTRUE(prior$adaptive_coding)) {
    covariate_recipe(x_moderate, seq_len(n), graphs, "x_moderate", "the units")
  } else {
    covariate_recipe(x_moderate, treated, graphs, "x_moderate", "the treated units")
  }
  enc_mu <- encode_covariates(recipe_mu, x_control, "x_control")
  enc_tau <- encode_covariates(recipe_tau, x_moderate, "x_moderate")
  scale <- outcome_scale(y, binary)
  # The latent noise of a binary outcome has sd 1; its prior is not read.
  sighat <- if (binary) {
    1
  } else if (is.null(prior$sighat)) {
    residual_sd(scale$standardised, z, enc_mu, recipe_mu, root_w = if (!is.null(obs_weights)) sqrt(obs_weights))
  } else {
    prior$sighat / scale$sd
  }
  list(y = y, binary = binary, prior = prior, labels = response$labels, z = z, weights = weights,
       obs_weights = obs_weights, seed = seed, propensity = propensity, pihat_in = pihat_in,
       covariates = covariates,
       recipe_mu = recipe_mu, recipe_tau = recipe_tau, enc_mu = enc_mu, enc_tau = enc_tau,
       scale = scale, sighat = sighat,
       lambda = sighat^2 * stats::qchisq(1 - prior$q, prior$nu) / prior$nu,
       groups = grouping$codes, group_levels = grouping$levels, group_column = grouping$column,
       group_effect = if (!is.null(grouping$codes)) group_effect,
       row_names = if (.row_names_info(x_control) > 0L) rownames(x_control))
}

# The prior with what the user left to the model filled in: the leaf scales
# (2 and 1 outcome sds for a continuous outcome, 2 and 0.5 on the latent scale
# of a binary one), and the coding and the effect trees' depth prior each
# model's own simulations chose (see orvex_prior()): for a continuous outcome
# without groups adaptive coding with shallow effect trees; for a binary one
# plain coding with effect trees that split more readily than the prognostic
# ones; with groups plain coding and the prognostic trees' depth prior.
outcome_prior <- function(prior, binary, grouped) {
  defaults <- if (binary) c(2, 0.5) else c(2, 1)
  if (is.null(prior$sd_mu)) prior$sd_mu <- defaults[1L]
  if (is.null(prior$sd_tau)) prior$sd_tau <- defaults[2L]
  continuous_alone <- !binary && !grouped
  if (is.null(prior$adaptive_coding)) prior$adaptive_coding <- continuous_alone
  # A depth prior the user set stands as set unless its base is asked to be
  # drawn.
  if (is.null(prior$sample_depth_tau)) {
    prior$sample_depth_tau <- if (continuous_alone && is.null(prior$depth_tau)) depth_bases else FALSE
  }
  if (is.null(prior$depth_tau)) {
    prior$depth_tau <- if (binary) binary_effect_depth else if (grouped) c(0.95, 2) else effect_depth_default
  }
  prior
}

# The effect trees' depth prior of a continuous outcome without groups, and
# of a binary outcome.
effect_depth_default <- c(0.25, 2)
binary_effect_depth <- c(0.95, 1)

# The native fit's arguments. The sampler works on the standardised outcome
# (a binary one as it is, with the probit offset; under observation weights
# multiplied by their square roots) and needs the controls first.
sampler_args <- function(data, model, run) {
  z <- data$z
  treated <- which(z == 1L)
  order_units <- c(which(z == 0L), treated)
  prior <- model$prior
  adaptive <- isTRUE(prior$adaptive_coding)
  moves <- moves_setting(model$moves, is.null(data$groups))
  y <- data$scale$standardised[order_units]
  w <- data$obs_weights[order_units]
  if (!is.null(w)) y <- y * sqrt(w)
  native_args(
    y, z[order_units],
    subset_units(data$enc_mu, order_units), data$recipe_mu,
    subset_units(data$enc_tau, if (adaptive) order_units else treated), data$recipe_tau,
    list(cut_type = model$cut_type, sparse = model$sparse, a_u = prior$a_u, b_u = prior$b_u,
         leaf_sd = c(prior$sd_mu / sqrt(model$n_trees_mu), prior$sd_tau / sqrt(model$n_trees_tau)),
         lambda = data$lambda, nu = prior$nu, n_trees_mu = model$n_trees_mu,
         n_trees_tau = model$n_trees_tau, n_draws = run$n_draws, n_burn = run$n_burn, thin = run$thin,
         verbose = run$verbose, print_every = run$print_every,
         depth_prior = c(depth_setting(prior$depth_mu), depth_setting(prior$depth_tau)),
         leaf_var_prior = leaf_var_setting(prior, model), adaptive_coding = adaptive,
         mu_scale = isTRUE(prior$scale_mu), probit = isTRUE(data$binary),
         probit_offset = if (isTRUE(data$binary)) data$scale$mean else 0, obs_weights = w,
         groups = data$groups[order_units], group_slope = identical(data$group_effect, "intercept_and_slope"),
         group_prior = group_prior_setting(prior),
         prob_bd = 1 - moves$change - moves$swap, prob_swap = moves$swap, leaf_shift = moves$leaf_shift,
         warm_start = moves$warm_start, companion_powers = moves$tempering,
         depth_grid_tau = depth_grid_setting(prior)))
}

# `sample_depth_tau` as the prior keeps it: FALSE, or the bases the effect
# trees' depth prior is drawn from (TRUE gives `depth_bases`).
depth_bases_setting <- function(x) {
  if (isFALSE(x)) return(FALSE)
  if (isTRUE(x)) return(depth_bases)
  if (!is.numeric(x) || length(x) < 2L || anyNA(x) || any(x <= 0 | x >= 1) || anyDuplicated(x)) {
    abort("`sample_depth_tau` must be TRUE, FALSE, or at least two different bases above 0 and below 1.")
  }
  sort(as.numeric(x))
}
# Twenty bases evenly spaced on the log scale from 0.05 to 0.95: as much
# prior mass below 0.22 as above it.
depth_bases <- exp(seq(log(0.05), log(0.95), length.out = 20L))

# The (base, power) pairs the effect trees' depth prior is drawn from when
# it is sampled, each base with the power of `depth_tau`; NULL keeps it
# fixed.
depth_grid_setting <- function(prior) {
  bases <- prior$sample_depth_tau
  if (is.null(bases) || isFALSE(bases)) return(NULL)
  as.vector(rbind(bases, depth_setting(prior$depth_tau)[2L]))
}

# A share of tree proposals: unset, or a number in [0, 1).
check_share <- function(share, arg) {
  if (!is.null(share) && (!is.numeric(share) || length(share) != 1L || !is.finite(share) || share < 0 ||
                          share >= 1)) {
    abort("`", arg, "` must be NULL or a single number, at least 0 and below 1.")
  }
}

# The moves a fit runs: change and swap moves left unset take the default
# shares, `default_move_shares`, in a fit without groups, and none in one
# with groups. Fits made before the moves could be set have grow and prune
# only, and go on with them; those made before swaps and warm starts have
# none of them.
moves_setting <- function(moves, ungrouped) {
  if (is.null(moves)) return(orvex_moves(change = 0, swap = 0))
  if (is.null(moves$change)) {
    shares <- if (ungrouped) default_move_shares else c(change = 0, swap = 0)
    moves$change <- shares[["change"]]
    moves$swap <- shares[["swap"]]
  }
  if (is.null(moves$swap)) moves$swap <- 0
  if (is.null(moves$warm_start)) moves$warm_start <- 0L
  moves
}

# The shares of change and swap proposals of Chipman, George and McCulloch
# (1998), by default for a fit without groups.
default_move_shares <- c(change = 0.4, swap = 0.1)

# Shape 3 and scale twice the fixed leaf variance: the prior mean of the
# variance is the fixed value's square. Shape 0 keeps an ensemble's sd fixed.
leaf_var_setting <- function(prior, model) {
  one <- function(sampled, sd, n_trees) if (isTRUE(sampled)) c(3, 2 * sd^2 / n_trees) else c(0, 0)
  c(one(prior$sample_sd_mu, prior$sd_mu, model$n_trees_mu),
    one(prior$sample_sd_tau, prior$sd_tau, model$n_trees_tau))
}

# Fits made before the depth prior could be set have the defaults, those of
# orvex_prior().
depth_setting <- function(depth) if (is.null(depth)) eval(formals(orvex_prior)$depth_mu) else depth

# Runs one chain from each of `starts` (see run_chain()) where `run` says,
# with a progress bar over the iterations still to run; the session's
# generator is left as it was.
sample_chains <- function(args, starts, run) {
  with_preserved_rng({
    done <- vapply(starts, function(s) if (is.null(s$state)) 0L else s$state$iteration, 0L)
    bar <- chain_progress_bar(run$progress, length(starts), chain_iterations(args) - max(done),
                              run$round)
    run_chains(args, starts, run$cores, run$cluster, bar, run$follow_plan)
  })
}

# The fit object from its chains' results.
assemble_fit <- function(runs, data, model, run, call) {
  chains <- length(runs)
  inputs_mu <- recipe_columns(data$recipe_mu)
  inputs_tau <- recipe_columns(data$recipe_tau)
  y_sd <- data$scale$sd
  structure(list(
    format_version = fit_format_of(!is.null(data$groups)),
    call = call,
    # Packed per chain by run_chain(); read through draw_trees().
    trees_mu = lapply(runs, `[[`, "mu"),
    trees_tau = lapply(runs, `[[`, "tau"),
    draw_chain = rep(seq_len(chains), each = run$n_draws),
    sigma = chain_sigma(runs, y_sd),
    leaf_sd = chain_leaf_sd(runs, y_sd),
    coding = chain_coding(runs),
    mu_scale = chain_mu_scale(runs),
    depth_tau = chain_depth_tau(runs),
    group_draws = chain_group_draws(runs, y_sd),
    group_sd = chain_group_sd(runs, y_sd),
    varcount_mu = chain_counts(runs, "varcount_mu", inputs_mu),
    varcount_tau = chain_counts(runs, "varcount_tau", inputs_tau),
    y_mean = data$scale$mean, y_sd = y_sd,
    # "binary": a probit model whose y_mean is the latent offset; "continuous".
    outcome = if (data$binary) "binary" else "continuous", outcome_labels = data$labels,
    n = length(data$y), n_treated = sum(data$z), z = data$z, y = data$y, weights = data$weights,
    obs_weights = data$obs_weights,
    groups = data$groups, group_levels = data$group_levels, group_column = data$group_column,
    group_effect = data$group_effect,
    recipe_mu = data$recipe_mu, recipe_tau = data$recipe_tau,
    has_pihat = !is.null(data$propensity$scores), pihat = data$propensity$scores,
    pihat_method = data$propensity$method, pihat_model = data$propensity$model,
    pihat_in = data$pihat_in, covariates = data$covariates,
    x_mu = data$enc_mu, x_tau = data$enc_tau,
    row_names = data$row_names,
    n_trees_mu = model$n_trees_mu, n_trees_tau = model$n_trees_tau, n_draws = run$n_draws,
    n_burn = run$n_burn, thin = run$thin, chains = chains, sparse = model$sparse,
    cut_type = model$cut_type, seed = run$seed, prior = model$prior, moves = model$moves,
    sighat = data$sighat * y_sd,
    lambda = data$lambda,
    exchanges = chain_exchanges(runs),
    # Where each chain stopped, for extend().
    state = lapply(runs, function(r) store_state(r$state))),
    class = "orvex")
}

# With tempered companions, each chain's proposed and accepted exchanges per
# pair of neighbouring powers: chains x pairs x (proposed, accepted); NULL
# otherwise.
chain_exchanges <- function(runs) {
  if (is.null(runs[[1L]]$exchanges)) return(NULL)
  pairs <- nrow(runs[[1L]]$exchanges)
  out <- aperm(array(unlist(lapply(runs, function(r) t(r$exchanges))), c(2L, pairs, length(runs))),
               c(3L, 2L, 1L))
  dimnames(out) <- list(paste0("chain", seq_along(runs)), paste0("pair", seq_len(pairs)),
                        c("proposed", "accepted"))
  out
}

# Draws of sigma on the outcome's scale, iterations x chains.
chain_sigma <- function(runs, y_sd) {
  matrix(unlist(lapply(runs, `[[`, "sigma")) * y_sd, length(runs[[1L]]$sigma), length(runs),
         dimnames = list(NULL, paste0("chain", seq_along(runs))))
}

# Draws of the leaf sds on the outcome's scale, iterations x ensemble (mu,
# tau) x chains, when they are sampled; NULL otherwise.
chain_leaf_sd <- function(runs, y_sd) {
  if (is.null(runs[[1L]]$leaf_sd)) return(NULL)
  array(unlist(lapply(runs, `[[`, "leaf_sd")) * y_sd, c(nrow(runs[[1L]]$leaf_sd), 2L, length(runs)),
        dimnames = list(NULL, c("mu", "tau"), paste0("chain", seq_along(runs))))
}

# Draws of b_0 and b_1 under adaptive coding, iterations x (b0, b1) x
# chains; NULL otherwise.
chain_coding <- function(runs) {
  if (is.null(runs[[1L]]$coding)) return(NULL)
  array(unlist(lapply(runs, `[[`, "coding")), c(nrow(runs[[1L]]$coding), 2L, length(runs)),
        dimnames = list(NULL, c("b0", "b1"), paste0("chain", seq_along(runs))))
}

# Draws of the effect trees' depth prior, iterations x (base, power) x
# chains, when it is sampled; NULL otherwise.
chain_depth_tau <- function(runs) {
  if (is.null(runs[[1L]]$depth_tau)) return(NULL)
  array(unlist(lapply(runs, `[[`, "depth_tau")), c(nrow(runs[[1L]]$depth_tau), 2L, length(runs)),
        dimnames = list(NULL, c("base", "power"), paste0("chain", seq_along(runs))))
}

# Draws of the prognostic fit's scale eta, iterations x chains, when it is
# sampled; NULL otherwise.
chain_mu_scale <- function(runs) {
  if (is.null(runs[[1L]]$mu_scale)) return(NULL)
  matrix(unlist(lapply(runs, `[[`, "mu_scale")), length(runs[[1L]]$mu_scale), length(runs),
         dimnames = list(NULL, paste0("chain", seq_along(runs))))
}

# Split counts per iteration, input and chain, as integers: a long run
# keeps one row per iteration, so they are half the size of the sampler's
# doubles.
chain_counts <- function(runs, key, inputs) {
  array(as.integer(unlist(lapply(runs, `[[`, key))), c(length(runs[[1L]]$sigma), length(inputs), length(runs)),
        dimnames = list(NULL, inputs, paste0("chain", seq_along(runs))))
}
