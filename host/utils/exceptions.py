"""The host's exception classes, spelled as the host spells them."""


class ApplicationError(Exception):
    def __init__(self, message="", *args):
        super().__init__(message, *args)
        self.message = message

    def __str__(self):
        return str(self.message)
