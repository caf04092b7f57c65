"""Errors the vector database answers with."""


class UnexpectedResponse(Exception):
    """A request the database refused; `status_code` is its HTTP status."""

    def __init__(self, status_code: int, message: str):
        super().__init__(f"Unexpected Response: {status_code} ({message})")
        self.status_code = status_code
        self.message = message
