# Prunes a three-node correlation network and lists the links that survive.
library(velk)

# Nodes 1 and 3, and 2 and 3, are strongly correlated; 1 and 2 barely.
cor <- matrix(c(1.00, 0.05, 0.80,
                0.05, 1.00, 0.70,
                0.80, 0.70, 1.00), nrow = 3)
cat(sprintf("tolerance of the triplet (mean rule): %.6f\n", tolerance(0.05, 0.8, 0.7)))

pruned <- prune(cor, "mean")  # every triplet
print(edge_list(pruned, nonzero = TRUE))
