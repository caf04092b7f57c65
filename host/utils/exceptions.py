"""The host's exception classes, spelled as the host spells them."""


class ApplicationError(Exception):
    def __init__(self, message="", *args):
        super().__init__(message, *args)
        self.message = message

    def __str__(self):
        return str(self.message)


class OpenSearchUpdateException(Exception):
    """Writing a file's plain text into the search index failed."""

    def __init__(self, message="", *args):
        super().__init__(message, *args)
        self.message = message

    def __str__(self):
        return str(self.message)
