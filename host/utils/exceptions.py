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


class APICallError(Exception):
    """A call to an outside service failed."""


class APICallTimeOutError(Exception):
    """An outside service reported that it ran out of time."""


class NoPermissionError(Exception):
    """The user may not read what the call asked for."""

    def __init__(self, msg="", status_code=None, no_permission_metric=None):
        super().__init__(msg)
        self.msg = msg
        self.status_code = status_code
        self.no_permission_metric = no_permission_metric


class LLMCallError(_HostError):
    """A model call that went wrong; reported to the client as an error event."""

    status_code = 500
    error_code = 50001


class SqlExceuteError(_HostError):
    """The SQL service could not execute a statement, or it was refused."""


class DBAPIError(_HostError):
    """The SQL service answered with a status other than 200."""


class DBTimeoutError(_HostError):
    """The SQL service ran out of time for a statement."""


class DBInfoError(_HostError):
    """Database metadata is missing or unusable, or a statement cannot be
    restricted to an agent's rows."""


class NoRetrivalError(_HostError):
    """Nothing usable was found: no table chosen, no SQL in an answer."""
