"""Language of the message catalogue."""


class GlobalizationUtil:
    """Names the language whose message catalogue the library reads."""

    @staticmethod
    def get_language():
        """Return the language code of the catalogue in use ("en")."""
        return "en"
