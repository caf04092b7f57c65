"""Host application services."""
