"""Chain settings of the host."""
