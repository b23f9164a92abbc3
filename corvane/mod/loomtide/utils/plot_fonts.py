"""The CJK font that plots fall back to for Chinese text.

The font is Noto Sans CJK from the package dependency ``manimgx-fonts-cjk``
(SIL Open Font License 1.1). It is made known to matplotlib's font manager
when a plot is drawn; matplotlib's own settings (rcParams) are not changed:
a plot asks for it by putting ``fallback_families()`` in its texts' family.
"""
import dataclasses
import importlib.resources

# The face of the collection for simplified Chinese.
CJK_FAMILY = "Noto Sans CJK SC"
_PACKAGE, _FILE = "manimgx_fonts_cjk", "NotoSansCJK-VF.otf.ttc"

_registered = None


def _font_file():
    try:
        path = importlib.resources.files(_PACKAGE) / _FILE
    except ModuleNotFoundError:
        return None
    return str(path) if path.is_file() else None


def register_cjk_font():
    """Adds the CJK face to matplotlib's font manager once per process;
    returns its family name, or None when the font is not installed."""
    global _registered
    if _registered is not None:
        return _registered or None
    path = _font_file()
    if path is None:
        _registered = ""
        return None
    from matplotlib import font_manager, ft2font
    faces = ft2font.FT2Font(path).num_faces
    for index in range(faces):
        face = ft2font.FT2Font(path, face_index=index)
        entry = font_manager.ttfFontProperty(face)
        if entry.name != CJK_FAMILY:
            continue
        # A variable font: its one face serves every weight, so it is filed
        # as the regular one that texts ask for.
        font_manager.fontManager.ttflist.append(dataclasses.replace(entry, weight=400))
        clear = getattr(font_manager.fontManager._findfont_cached, "cache_clear", None)
        if clear is not None:  # lookups made before the face was known
            clear()
        _registered = CJK_FAMILY
        return CJK_FAMILY
    _registered = ""
    return None


def fallback_families(families=None):
    """``families`` (by default matplotlib's "font.family" setting) with the
    CJK family after them, for glyphs that none of them has."""
    import matplotlib
    if families is None:
        families = matplotlib.rcParams["font.family"]
    families = [families] if isinstance(families, str) else list(families)
    cjk = register_cjk_font()
    if cjk is not None and cjk not in families:
        families.append(cjk)
    return families
