"""Positions of the framework: the base of position models and the
per-account positions container."""
from ltengine.model.base_position import BasePosition, Positions

__all__ = ["BasePosition", "Positions"]
