"""Core components of the framework."""
