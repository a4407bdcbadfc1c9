# Access to the sampled trees of a fit. Every reader of a fit's trees goes
# through these functions, so the way the trees are stored stays private to
# this file.
#
# A fit keeps, per ensemble, one packed record per chain: its draws in chunks
# of `draws_per_chunk`, each chunk a few streams (see src/draws.h), mostly
# compressed, from which the native code rebuilds the exact tree strings, or
# the trees themselves without their text (packed_source()). Readers take
# the draws chunk by chunk, so that the trees of all draws never have to
# exist at once.

draws_per_chunk <- 100L

# The streams are compressed by R itself, so no compression library is
# needed at build time. gzip: xz is 5% smaller on a fit's draws but packs
# about 20 times and unpacks about 3 times slower, and readers unpack every
# time they read.
draws_compression <- "gzip"

# A chain's record of one ensemble from its chunks' raw streams (as the
# native packers give them): the streams compressed, but for the leaf values'
# low bytes, which are as good as random.
packed_chain <- function(chunks, n_draws, n_trees) {
  list(n_draws = as.integer(n_draws), n_trees = as.integer(n_trees),
       chunks = lapply(chunks, function(streams) {
         squeeze <- names(streams) != "values_low"
         streams[squeeze] <- lapply(streams[squeeze], memCompress, type = draws_compression)
         streams
       }))
}

# Packs one chain's draws of one ensemble given as tree strings (a list with
# one character vector per draw), as the 32-argument fit routine returns
# them. The native packer checks that the chunks unpack to the same strings.
pack_draws <- function(trees) {
  packed_chain(.orvex_pack_draws(trees, draws_per_chunk), length(trees),
               if (length(trees)) length(trees[[1L]]) else 0L)
}

decompress_chunk <- function(streams) {
  squeezed <- names(streams) != "values_low"
  streams[squeezed] <- lapply(streams[squeezed], memDecompress, type = draws_compression)
  streams
}

unpack_chunk <- function(chain, k) {
  first <- (k - 1L) * draws_per_chunk
  .orvex_unpack_draws(decompress_chunk(chain$chunks[[k]]),
                      min(draws_per_chunk, chain$n_draws - first), chain$n_trees)
}

# Packed chains as the native packed readers take them: a function giving
# the k-th chunk's streams over all chains (chains one after another), the
# number of draws of each chunk and of trees per draw. Chunks are
# decompressed one at a time, as the reader asks for them.
packed_source <- function(draws) {
  chain <- rep(seq_along(draws), vapply(draws, function(d) length(d$chunks), 0L))
  chunk <- sequence(vapply(draws, function(d) length(d$chunks), 0L))
  sizes <- vapply(seq_along(chain), function(k) {
    n <- draws[[chain[k]]]$n_draws
    as.integer(min(draws_per_chunk, n - (chunk[k] - 1L) * draws_per_chunk))
  }, 0L)
  list(chunk = function(k) decompress_chunk(draws[[chain[k]]]$chunks[[chunk[k]]]),
       chunk_draws = sizes, n_trees = if (length(draws)) draws[[1L]]$n_trees else 0L)
}

# A fit's trees of one ensemble: a list of packed chains.
fit_draws <- function(object, ensemble = c("tau", "mu")) {
  ensemble <- match.arg(ensemble)
  object[[paste0("trees_", ensemble)]]
}

# Number of kept draws over all chains.
total_draws <- function(object) object$n_draws * object$chains

# The tree strings of the given draws (indexes into 1..total, chains one
# after another, `NULL` for all) of a list of packed chains: a list with one
# character vector of trees per draw, as the native reading routines take it.
unpack_draws <- function(draws, which = NULL) {
  sizes <- vapply(draws, `[[`, 0L, "n_draws")
  total <- sum(sizes)
  if (is.null(which)) which <- seq_len(total)
  chain <- findInterval(which - 1L, cumsum(c(0L, sizes)))
  local <- which - c(0L, cumsum(sizes))[chain]
  chunk <- (local - 1L) %/% draws_per_chunk + 1L
  out <- vector("list", length(which))
  key <- paste(chain, chunk)
  for (k in unique(key)) {
    at <- which(key == k)
    trees <- unpack_chunk(draws[[chain[at[1L]]]], chunk[at[1L]])
    out[at] <- trees[(local[at] - 1L) %% draws_per_chunk + 1L]
  }
  out
}

# The tree strings of the given draws of one ensemble of a fit.
draw_trees <- function(object, ensemble = c("tau", "mu"), draws = NULL) {
  unpack_draws(fit_draws(object, ensemble), draws)
}
