/*
 * prune_example: a small host program of the VELK library.
 *
 * Reads a named correlation matrix (a line with the order n, then n lines of
 * "name value ... value"; lines starting with '#' are comments), prunes it
 * with the mean rule, and prints the links that survived and each node's
 * degree and local clustering coefficient on the surviving 0/1 network.
 *
 * Usage: prune_example [FILE]   (default: the bundled network.txt)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velk.h"

#ifndef VELK_EXAMPLE_NETWORK
#define VELK_EXAMPLE_NETWORK "network.txt"
#endif

enum { kNameLength = 64 };

static int skip_comments(FILE* in) {
  int c;
  while ((c = fgetc(in)) == '#') {
    while ((c = fgetc(in)) != '\n' && c != EOF) {
    }
  }
  return c == EOF ? -1 : ungetc(c, in);
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : VELK_EXAMPLE_NETWORK;
  FILE* in = fopen(path, "r");
  if (in == NULL) {
    fprintf(stderr, "prune_example: cannot open %s\n", path);
    return 1;
  }
  int32_t n = 0;
  if (skip_comments(in) < 0 || fscanf(in, "%d", &n) != 1 || n < 1 || n > 10000) {
    fprintf(stderr, "prune_example: %s: expected the matrix order on the first line\n", path);
    fclose(in);
    return 1;
  }
  const size_t cells = (size_t)n * (size_t)n;
  char(*names)[kNameLength] = calloc((size_t)n, sizeof *names);
  float* cor = malloc(cells * sizeof *cor);
  float* adj = malloc(cells * sizeof *adj);
  float* cc = malloc((size_t)n * sizeof *cc);
  float* sumw = calloc((size_t)n, sizeof *sumw);
  int32_t* degree = malloc((size_t)n * sizeof *degree);
  int32_t* xlist = malloc((size_t)n * sizeof *xlist);
  if (!names || !cor || !adj || !cc || !sumw || !degree || !xlist) {
    fprintf(stderr, "prune_example: out of memory\n");
    return 1;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (fscanf(in, "%63s", names[i]) != 1) {
      fprintf(stderr, "prune_example: %s: row %d is missing\n", path, i + 1);
      return 1;
    }
    for (int32_t j = 0; j < n; ++j) {
      /* The file lists rows; the library wants columns: cell (i, j) sits at j*n + i. */
      if (fscanf(in, "%f", &cor[(size_t)j * (size_t)n + (size_t)i]) != 1) {
        fprintf(stderr, "prune_example: %s: row %d, column %d is not a number\n", path, i + 1,
                j + 1);
        return 1;
      }
    }
  }
  fclose(in);

  /* Prune a copy of the correlations: survivors keep their value, removed links become 0. */
  memcpy(adj, cor, cells * sizeof *adj);
  for (int32_t k = 0; k < n; ++k) xlist[k] = k + 1;
  const int32_t rule = 1; /* mean */
  velk_(cor, adj, &n, xlist, &n, &rule);

  int32_t before = 0, after = 0;
  printf("Links that survived pruning (mean rule):\n");
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = i + 1; j < n; ++j) {
      const float r = adj[(size_t)j * (size_t)n + (size_t)i];
      ++before;
      if (r != 0.0f) {
        ++after;
        printf("  %-8s %-8s %7.4f\n", names[i], names[j], (double)r);
      }
    }
  }
  printf("%d of %d links survived.\n\n", after, before);

  /* Clustering of the surviving links as a 0/1 network with an empty diagonal. */
  for (size_t p = 0; p < cells; ++p) adj[p] = adj[p] != 0.0f ? 1.0f : 0.0f;
  for (int32_t i = 0; i < n; ++i) adj[(size_t)i * (size_t)n + (size_t)i] = 0.0f;
  localcc_(adj, &n, cc, sumw, degree);
  printf("%-8s %6s %10s\n", "node", "degree", "clustering");
  for (int32_t i = 0; i < n; ++i) {
    if (degree[i] > 1)
      printf("%-8s %6d %10.3f\n", names[i], degree[i], (double)cc[i]);
    else
      printf("%-8s %6d %10s\n", names[i], degree[i], "-");
  }

  free(names);
  free(cor);
  free(adj);
  free(cc);
  free(sumw);
  free(degree);
  free(xlist);
  return 0;
}
