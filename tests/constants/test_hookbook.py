"""HookBook: `register` attaches plain functions to the class it is called
through, as static methods, under a given name or the function's own."""
import functools

import pytest

from corvane.mod.stock.utils.hookbook import HookBook


def probe(*args, **kwargs):
    return args, kwargs


@pytest.fixture
def book():
    """A fresh registry class, so registrations never leak between tests."""
    return type("Book", (HookBook,), {})


@pytest.fixture
def on_hookbook():
    """Registers on HookBook itself and removes what it added afterwards."""
    added = []

    def register(name=None):
        deco = HookBook.register(name)

        def apply(func):
            added.append(name or func.__name__)
            return deco(func)

        return apply

    yield register
    for key in added:
        if key in vars(HookBook):
            delattr(HookBook, key)


def test_class_shape():
    assert HookBook.__bases__ == (object,)
    assert [k for k in vars(HookBook) if not k.startswith("__")] == ["register"]
    assert HookBook.register.__self__ is HookBook
    assert HookBook().register.__self__ is HookBook
    assert type(HookBook()) is HookBook
    with pytest.raises(TypeError):
        HookBook(1)


def test_register_without_name_uses_function_name(book):
    deco = book.register()
    assert deco.__name__ == "_wrapper"
    assert deco(probe) is probe
    assert isinstance(vars(book)["probe"], staticmethod)
    assert vars(book)["probe"].__func__ is probe
    # No implicit first argument, through the class or an instance.
    assert book.probe(1, 2, k=3) == ((1, 2), {"k": 3})
    assert book().probe() == ((), {})


def test_decorator_form_leaves_module_name_bound_to_function(book):
    @book.register("hook")
    def handler(x):
        return x * 2

    assert handler(4) == 8
    assert book.hook is handler


@pytest.mark.parametrize("call,expected", [
    (lambda b: b.register("alias"), "alias"),
    (lambda b: b.register(name="alias"), "alias"),
    (lambda b: b.register(""), "probe"),
    (lambda b: b.register(name=""), "probe"),
    (lambda b: b.register(None), "probe"),
    (lambda b: b.register(0), "probe"),
], ids=["positional", "keyword", "empty", "empty_keyword", "none", "false_value"])
def test_registered_name(book, call, expected):
    before = set(vars(book))
    call(book)(probe)
    assert set(vars(book)) - before == {expected}
    assert getattr(book, expected)("a") == (("a",), {})


def test_later_registration_replaces_earlier(book):
    def first():
        return 1

    def second():
        return 2

    book.register("hook")(first)
    book.register("hook")(second)
    assert book.hook() == 2
    book.plain = "anything"
    book.register("plain")(first)
    assert book.plain() == 1


def test_one_decorator_registers_each_function_it_is_given(book):
    deco = book.register("hook")
    deco(lambda: "a")
    deco(lambda: "b")
    assert book.hook() == "b"


def test_subclass_registration_stays_in_subclass(book):
    child = type("Child", (book,), {})
    grandchild = type("Grandchild", (child,), {})
    child.register("only_child")(probe)
    assert "only_child" in vars(child)
    assert not hasattr(book, "only_child") and not hasattr(HookBook, "only_child")
    assert grandchild.only_child(5) == ((5,), {})


def test_base_registration_reaches_every_subclass(book, on_hookbook):
    on_hookbook("corvane_test_shared")(probe)
    child = type("Child", (book,), {})
    assert "corvane_test_shared" in vars(HookBook)
    assert book.corvane_test_shared(1) == ((1,), {})
    assert child.corvane_test_shared(1) == ((1,), {})


@pytest.mark.parametrize("args,kwargs", [
    (("a", "b"), {}),
    (("a",), {"name": "b"}),
    ((), {"label": "a"}),
], ids=["two_positional", "name_twice", "unknown_keyword"])
def test_register_arguments(book, args, kwargs):
    with pytest.raises(TypeError):
        book.register(*args, **kwargs)


@pytest.mark.parametrize("name,func,error", [
    (None, functools.partial(probe, 1), AttributeError),
    (None, 42, AttributeError),
    (5, probe, TypeError),
    (b"hook", probe, TypeError),
    (("hook",), probe, TypeError),
], ids=["partial_without_name", "int_without_name", "int_name", "bytes_name", "tuple_name"])
def test_failed_registration_adds_nothing(book, name, func, error):
    before = dict(vars(book))
    deco = book.register(name)
    with pytest.raises(error):
        deco(func)
    assert dict(vars(book)) == before
