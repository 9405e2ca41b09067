/* Replays two known answers through the installed header and library. */
#include <math.h>
#include <stdio.h>
#include <velk.h>

int main(void) {
  const float rxy = 0.5f, rxz = 0.3f, ryz = 0.2f;
  const int32_t mean = VELK_RULE_MEAN, max = VELK_RULE_MAX;
  const float t = tolerance_(&rxy, &rxz, &ryz, &mean);

  /* cor(1,2) = 0.05, cor(1,3) = 0.8, cor(2,3) = 0.7, column major; adj all
   * ones. The maximum rule removes all three links. */
  const float cor[9] = {1.0f, 0.05f, 0.8f, 0.05f, 1.0f, 0.7f, 0.8f, 0.7f, 1.0f};
  float adj[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  const int32_t n = 3, xlist[1] = {1}, nx = 1;
  velk_(cor, adj, &n, xlist, &nx, &max);

  int zeros = 0;
  for (int k = 0; k < 9; ++k) zeros += adj[k] == 0.0f;
  printf("tolerance %.7f, %d cells removed\n", (double)t, zeros);
  return fabsf(t - 0.6766003f) < 1e-6f && zeros == 6 && adj[0] == 1.0f ? 0 : 1;
}
