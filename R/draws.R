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

# The streams every chunk holds, and what each is, for error messages.
chunk_streams <- c(codes = "structure codes", structures = "tree structures", cuts = "cutpoints",
                   values_high = "leaf values (high bytes)", values_low = "leaf values (low bytes)")

# A stored stream's checksum. xxhash64 reads several GB a second, so readers
# can afford to check every chunk they read.
stream_checksum <- function(bytes) digest::digest(bytes, algo = "xxhash64", serialize = FALSE)

# Checksums of a chunk as stored: one per stream, and one of the chunk's
# draw and tree counts, so that a count changed elsewhere in the fit shows.
chunk_checksums <- function(streams, chunk_draws, n_trees) {
  c(vapply(streams, stream_checksum, ""),
    counts = stream_checksum(charToRaw(paste(chunk_draws, n_trees))))
}

# Number of draws of each chunk of a chain of `n_draws` draws.
chunk_sizes <- function(n_draws) {
  starts <- seq(0L, by = draws_per_chunk, length.out = ceiling(n_draws / draws_per_chunk))
  as.integer(pmin(draws_per_chunk, n_draws - starts))
}

# A chain's record of one ensemble from its chunks' raw streams (as the
# native packers give them): the streams compressed, but for the leaf values'
# low bytes, which are as good as random, and each chunk's checksums.
packed_chain <- function(chunks, n_draws, n_trees) {
  chunks <- lapply(chunks, function(streams) {
    squeeze <- names(streams) != "values_low"
    streams[squeeze] <- lapply(streams[squeeze], memCompress, type = draws_compression)
    streams
  })
  list(n_draws = as.integer(n_draws), n_trees = as.integer(n_trees), chunks = chunks,
       checksums = Map(chunk_checksums, chunks, chunk_sizes(n_draws), n_trees))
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

# A fit's trees of one ensemble: a list of packed chains, verified (see
# verify_fit()) before anything reads them.
fit_draws <- function(object, ensemble = c("tau", "mu")) {
  ensemble <- match.arg(ensemble)
  verify_fit(object)
  draws <- object[[paste0("trees_", ensemble)]]
  verify_draws(draws, ensemble_label(ensemble))
  draws
}

# Stops, naming the part, unless every chunk of every chain of `draws` holds
# the streams it was stored with.
verify_draws <- function(draws, label) {
  for (k in seq_along(draws)) {
    chain <- draws[[k]]
    sizes <- chunk_sizes(chain$n_draws)
    for (j in seq_along(chain$chunks)) {
      where <- sprintf("chunk %d of chain %d of the %s", j, k, label)
      streams <- chain$chunks[[j]]
      stored <- chain$checksums[[j]]
      if (!identical(names(streams), names(chunk_streams)) ||
          !identical(names(stored), c(names(chunk_streams), "counts")) ||
          !all(vapply(streams, is.raw, NA))) {
        damaged(where, " does not hold the streams of a chunk")
      }
      found <- chunk_checksums(streams, sizes[j], chain$n_trees)
      bad <- names(found)[found != stored]
      if ("counts" %in% bad) {
        damaged("the draw or tree count of ", where, " differs from the one stored with it")
      }
      if (length(bad)) {
        damaged("the ", paste(chunk_streams[bad], collapse = ", "), " of ", where,
                " do not match their checksum")
      }
    }
  }
  invisible(draws)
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
