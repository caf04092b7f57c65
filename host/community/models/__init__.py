"""Host model components: the output parser of model replies."""
