"""The server's plain modules: the launch module and the HTTP models."""
