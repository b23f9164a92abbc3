"""Dictionary helpers of the framework."""


def deep_update(source, target):
    """Merges ``source`` into ``target`` in place: where both hold a
    dictionary under one key the two are merged key by key, every other
    value of ``source`` replaces the one in ``target``."""
    for key, value in source.items():
        held = target.get(key)
        if isinstance(value, dict) and isinstance(held, dict):
            deep_update(value, held)
        else:
            target[key] = value
    return target
