"""Data sources of the framework."""
