"""morvo: probabilistic circuits over discrete variables."""
