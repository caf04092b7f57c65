"""Wire-level models and errors of the vector-database client."""
from holm_vik_client.http import models  # noqa: F401
from holm_vik_client.http.exceptions import UnexpectedResponse  # noqa: F401
