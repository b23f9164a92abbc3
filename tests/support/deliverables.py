"""The deliverables of the checkout (one extension module per .cpp file) and
the walk over what each one defines, shared by the tests that go through
every module."""
import pathlib

REPO = pathlib.Path(__file__).resolve().parent.parent.parent
DELIVERABLES = sorted(
    ".".join(p.relative_to(REPO).with_suffix("").parts) for p in (REPO / "corvane").rglob("*.cpp"))


def walk_module(mod, modname):
    """(qualified name, object) of every class and function `mod` defines,
    and of every callable in those classes' own namespaces, as reached
    through the class."""
    for name, obj in list(vars(mod).items()):
        if getattr(obj, "__module__", None) != modname:
            continue  # imported from elsewhere
        if isinstance(obj, type):
            yield name, obj
            for member, raw in list(vars(obj).items()):
                if callable(raw) and not isinstance(raw, type):
                    yield name + "." + member, getattr(obj, member)
        elif callable(obj):
            yield name, obj
