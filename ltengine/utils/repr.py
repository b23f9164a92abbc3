"""Property dictionaries and reprs of framework objects."""
import inspect


def iter_properties_of_class(cls):
    for name, value in vars(cls).items():
        # Python properties and C getset descriptors alike.
        if inspect.isdatadescriptor(value) and not name.startswith("_"):
            yield name


def properties(inst):
    result = {}
    for cls in type(inst).__mro__:
        for name in iter_properties_of_class(cls):
            if name in result:
                continue
            try:
                value = getattr(inst, name)
            except (AttributeError, RuntimeError, KeyError):
                continue
            if name == "positions":
                value = list(value.keys())
            if hasattr(value, "__simple_object__"):
                value = value.__simple_object__()
            result[name] = value
    return result


def property_repr(inst):
    return "%s(%s)" % (type(inst).__name__, ", ".join(
        "%s=%r" % (k, v) for k, v in properties(inst).items()))
