/*
 * Splits a set of levels into two non-empty sides along a graph stored as a dense matrix of edge
 * weights. graph_partition() draws the weights and partition_with_weights() cuts out the submatrix
 * of the given levels. If that subgraph is connected, boruvka() builds a spanning tree,
 * get_cut_edge() picks one of its edges and find_components() reads off the two pieces; otherwise
 * whole components are dealt to the sides by coin flips. Inside, vertices are positions in the
 * submatrix, and they are turned back into levels only when the sides are filled.
 */
#include "dense_partition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace dense {

namespace {

// The error text at the end of partition_with_weights() spells this number out, so change both
// together.
const int max_attempts = 1000;
const double edge_tol = 1e-16;

}  // namespace

// Adds to comp every unvisited vertex reachable from v. It reads row v only, so A must be
// symmetric for the result to be a component. The absolute value lets negative weights count as
// edges, and marking v first keeps cycles and diagonal entries from recursing again.
static void dfs(int v, std::vector<bool>& visited, std::vector<int>& comp,
                int& n, arma::mat& A) {
  visited.at(v) = true;
  comp.push_back(v);
  for (int i = 0; i < n; ++i) {
    if (std::fabs(A(v, i)) > edge_tol && !visited.at(i)) {
      dfs(i, visited, comp, n, A);
    }
  }
}

// Components come out ordered by their smallest vertex, so the first one holds vertex 0. A matrix
// without edges gives one component per vertex, and an empty matrix gives none.
void find_components(std::vector<std::vector<int>>& components, arma::mat& A) {
  components.clear();
  int n = static_cast<int>(A.n_rows);
  std::vector<bool> visited(n, false);
  for (int i = 0; i < n; ++i) {
    if (!visited[i]) {
      std::vector<int> comp;
      dfs(i, visited, comp, n, A);
      components.push_back(comp);
    }
  }
}

std::pair<int, int> find_min_edge_weight(std::vector<int>& comp, int& n,
                                         arma::mat& W) {
  std::vector<bool> in_comp(n, false);
  for (int v : comp) in_comp.at(v) = true;
  std::vector<arma::uword> inside;
  std::vector<arma::uword> outside;
  for (int v = 0; v < n; ++v) {
    if (in_comp[v]) {
      inside.push_back(v);
    } else {
      outside.push_back(v);
    }
  }
  if (outside.empty()) {
    Rcpp::stop("[add_min_weight_edge]: component already contains all n "
               "nodes!");
  }
  // Rows are the component's vertices and columns all the others, so each entry is a candidate
  // edge leaving the component.
  arma::mat tmpW = W(arma::uvec(inside), arma::uvec(outside));
  if (!arma::any(arma::vectorise(arma::abs(tmpW)) >= edge_tol)) {
    Rcpp::stop("tmpW contains all 0's");
  }
  // A missing edge must never be chosen; +infinity keeps that true for any
  // real weight, not only for weights below 1.
  tmpW.elem(arma::find(arma::abs(tmpW) < edge_tol))
      .fill(std::numeric_limits<double>::infinity());
  // index_min() counts down the columns. With 2 rows, k = 3 is row 3 % 2 = 1 and column 3 / 2 = 1,
  // that is inside[1] and outside[1].
  const arma::uword k = tmpW.index_min();
  return std::make_pair(static_cast<int>(inside[k % tmpW.n_rows]),
                        static_cast<int>(outside[k / tmpW.n_rows]));
}

arma::mat boruvka(arma::mat& W) {
  std::vector<std::vector<int>> comps;
  find_components(comps, W);
  if (comps.size() > 1) Rcpp::stop("W is not connected!");

  int m = static_cast<int>(W.n_rows);
  arma::mat T(m, m, arma::fill::zeros);
  find_components(comps, T);
  // Every pass at least halves the number of components of a connected W.
  for (int pass = 0; pass < m && comps.size() > 1; ++pass) {
    // comps stays as it was at the start of the pass while T grows. Two components may pick the
    // same edge, which just sets the same entries to 1 again.
    for (std::vector<int>& comp : comps) {
      const std::pair<int, int> e = find_min_edge_weight(comp, m, W);
      T(e.first, e.second) = 1.0;
      T(e.second, e.first) = 1.0;
    }
    find_components(comps, T);
  }
  if (comps.size() > 1) {
    Rcpp::Rcout << "Was not able to find a spanning tree (check connectivity "
                   "of W!)"
                << std::endl;
  }
  return T;
}

unsigned int get_cut_edge(const arma::mat& mst, const arma::mat& mst_weights,
                          arma::uvec edge_ids, const int& cut_type, RNG& gen) {
  const int n = static_cast<int>(mst.n_rows);
  // A spanning tree on n vertices has n - 1 edges, so edge_ids must list at least that many.
  const int E = n > 0 ? n - 1 : 0;
  std::vector<double> probs(E);
  for (int i = 0; i < E; ++i) probs[i] = 1.0 / E;

  if (cut_type == 0) {
    return static_cast<unsigned int>(edge_ids(gen.multinomial(E, probs)));
  }
  if (cut_type == 1) {
    double total = 0.0;
    for (int i = 0; i < E; ++i) {
      // Weights become probabilities: 0.2 and 0.6 give 0.25 and 0.75.
      probs[i] = mst_weights(edge_ids(i));
      total += probs[i];
    }
    for (int i = 0; i < E; ++i) probs[i] /= total;
    return static_cast<unsigned int>(edge_ids(gen.multinomial(E, probs)));
  }
  if (cut_type == 2) {
    // Favours balanced cuts by weighting each edge with the size of its smaller side. A path of 4
    // vertices has smaller sides 1, 2 and 1, so the middle edge is drawn with probability 1/2.
    double total = 0.0;
    std::vector<std::vector<int>> parts;
    for (int i = 0; i < E; ++i) {
      arma::mat cut = mst;
      if (cut(edge_ids(i)) == 0.0) {
        Rcpp::stop("trying to delete an edge not in the MST!");
      }
      cut(edge_ids(i)) = 0.0;
      // mst comes in as a lower triangle, so clearing one entry and mirroring removes the edge in
      // both directions, as the row-wise search needs.
      cut = arma::symmatl(cut);
      find_components(parts, cut);
      // An edge whose removal separates nothing (only possible when mst is
      // not a tree) has an empty smaller side.
      double smaller = 0.0;
      if (parts.size() >= 2) {
        smaller =
            static_cast<double>(std::min(parts[0].size(), parts[1].size()));
      }
      probs[i] = smaller;
      total += smaller;
    }
    for (int i = 0; i < E; ++i) probs[i] /= total;
    return static_cast<unsigned int>(edge_ids(gen.multinomial(E, probs)));
  }
  if (cut_type == 3) {
    // Entries off the tree are 0, so with positive weights the maximum is the heaviest tree edge.
    // The result is a linear index into the matrix, like the entries of edge_ids.
    return static_cast<unsigned int>(mst_weights.index_max());
  }
  Rcpp::stop("[get_cut_edge]: don't know how to cut an edge from the MST!");
}

void graph_partition(std::set<int>& vals, std::set<int>& l_vals,
                     std::set<int>& r_vals,
                     std::vector<unsigned int>& adj_support, int& K,
                     int& cut_type, RNG& gen) {
  arma::mat W(K, K, arma::fill::zeros);
  // Each p is a column-major linear index into the K x K matrix. symmatl() then copies the lower
  // triangle over the upper, so only indices in the lower triangle or on the diagonal have an
  // effect.
  for (unsigned int p : adj_support) W(p) = gen.uniform(0.0, 1.0);
  W = arma::symmatl(W);

  if (vals.size() == 1) {
    Rcpp::stop("[graph_partition]: vals contains only one 1 value; cannot "
               "partition it further!");
  }
  partition_with_weights(vals, W, l_vals, r_vals, cut_type, gen);
}

void partition_with_weights(const std::set<int>& vals, const arma::mat& W,
                            std::set<int>& l_vals, std::set<int>& r_vals,
                            int cut_type, RNG& gen) {
  const std::vector<int> lv(vals.begin(), vals.end());
  arma::uvec idx(lv.size());
  for (std::size_t a = 0; a < lv.size(); ++a) {
    idx(a) = static_cast<arma::uword>(lv[a]);
  }
  arma::mat Wsub = W(idx, idx);

  std::vector<std::vector<int>> comps;
  find_components(comps, Wsub);
  if (comps.empty()) {
    Rcpp::stop("subgraph induced by current set of levels appears to have no "
               "connected components...");
  }

  if (comps.size() == 1) {
    // Under independent uniform weights the minimum spanning tree is a random
    // spanning tree; removing one of its edges leaves two connected sides.
    const arma::mat T = boruvka(Wsub);
    const arma::mat Tw = T % Wsub;
    arma::mat Tl = arma::trimatl(T);
    const arma::mat Twl = arma::trimatl(Tw);
    // The lower triangle holds each undirected edge once, so no edge is listed or weighted twice.
    const arma::uvec edge_ids = arma::find(Tl);
    const unsigned int e = get_cut_edge(Tl, Twl, edge_ids, cut_type, gen);
    if (Tl(e) != 1.0) {
      Rcpp::stop("[graph_partition]: attempting to delete an edge which does "
                 "not seem to exist!");
    }
    Tl(e) = 0.0;
    arma::mat pieces = arma::symmatl(Tl);
    std::vector<std::vector<int>> parts;
    find_components(parts, pieces);
    if (parts.size() != 2) {
      Rcpp::stop("[graph_partition]: we have more than 2 connected components "
                 "after deleting a single edge from a MST!");
    }
    l_vals.clear();
    r_vals.clear();
    // lv is in ascending order and parts[0] holds position 0, so the smallest level ends up in
    // l_vals.
    for (int a : parts[0]) l_vals.insert(lv[a]);
    for (int a : parts[1]) r_vals.insert(lv[a]);
    return;
  }

  // The open levels fall apart: keep each component whole and flip a fair
  // coin for its side.
  l_vals.clear();
  r_vals.clear();
  // An attempt fails when all components land on one side. With 2 components that has probability
  // 1/2, with 3 it has 1/4, and the sides are emptied before the next try.
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    l_vals.clear();
    r_vals.clear();
    for (const std::vector<int>& comp : comps) {
      std::set<int>& side = gen.uniform(0.0, 1.0) <= 0.5 ? l_vals : r_vals;
      for (int a : comp) side.insert(lv[a]);
    }
    if (!l_vals.empty() && !r_vals.empty()) return;
  }
  Rcpp::stop("[graph partition]: graph disconnected. failed to generate a "
             "non-trivial partiton of components in 1000 attempts!");
}

}  // namespace dense
