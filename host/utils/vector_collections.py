"""Host vector-collection helpers over the vector-database client stand-in
(filled in as modules need them)."""
