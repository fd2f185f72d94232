"""The exceptions escgp raises besides the built-in ones (OSError for files that cannot be
read, ValueError and TypeError for wrong arguments, MemoryError)."""


class Error(Exception):
    """A picture could not be read or written. ``reason`` says why in one line and
    ``filename`` names the file ("<bytes>" for pictures given as bytes)."""

    def __init__(self, reason, filename=None):
        message = f"{filename}: {reason}" if filename else reason
        super().__init__(message)
        self.reason = reason
        self.filename = filename
        self._message = message

    def __str__(self):
        return self._message


class FormatError(Error, ValueError):
    """The file is not a picture in any format escgp reads, or it is broken."""


class TooLargeError(Error, ValueError):
    """The picture has more pixels than max_pixels allows; refused before its memory is taken."""


class WriteError(Error, OSError):
    """The file could not be written; nothing was left at its path and an existing file
    there is unchanged."""
