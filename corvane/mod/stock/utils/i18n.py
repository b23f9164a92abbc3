"""Stand-in for the package's message translation."""


def gettext(message):
    """The translation of ``message``. The catalogue holds no other language,
    so every text is its own translation."""
    return message
