"""The host's exception classes, spelled as the host spells them."""


class _HostError(Exception):
    """An error with one message text, kept as `message`."""

    def __init__(self, message="", *args):
        super().__init__(message, *args)
        self.message = message

    def __str__(self):
        return str(self.message)


class ApplicationError(_HostError):
    """A configuration or request the application cannot work with."""


class OpenSearchUpdateException(_HostError):
    """Writing a file's plain text into the search index failed."""


class LLMCallError(_HostError):
    """A model call that went wrong; reported to the client as an error event."""

    status_code = 500
    error_code = 50001
