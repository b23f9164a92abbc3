"""Stand-in for the package's compatibility shims: ``pd_Panel``, a small
three-axis table in place of the panel type pandas no longer has.

A panel holds one frame per item; the frames share their index (the major
axis) and their columns (the minor axis). ``from_dict(data, orient="minor")``
takes {minor label: frame whose columns are the items}, as research price
tables come ({code: bars with one column per field}), so the items are the
fields, the major axis the bar times and the minor axis the codes.
"""
import pandas as pd

__all__ = ["pd_Panel"]


class _ILoc(object):
    def __init__(self, panel):
        self._panel = panel

    def __getitem__(self, key):
        if not isinstance(key, tuple):
            key = (key,)
        if len(key) > 3:
            raise IndexError("a panel has three axes")
        key = tuple(key) + (slice(None),) * (3 - len(key))
        p = self._panel
        items = p.items[key[0]]
        major = p.major_axis[key[1]]
        minor = p.minor_axis[key[2]]
        if not isinstance(items, pd.Index):
            frame = p[items]
            return frame.loc[major, minor]
        return pd_Panel({i: p[i].loc[major, minor] for i in items})


class pd_Panel(object):
    def __init__(self, data=None):
        if isinstance(data, pd_Panel):
            data = data._frames
        frames = {k: pd.DataFrame(v) for k, v in (data or {}).items()}
        major = pd.Index([])
        minor = pd.Index([])
        for f in frames.values():
            major = major.union(f.index, sort=False) if len(major) else f.index
            minor = minor.union(f.columns, sort=False) if len(minor) else f.columns
        self._frames = {k: f.reindex(index=major, columns=minor) for k, f in frames.items()}
        self.items = pd.Index(list(self._frames))
        self.major_axis = major
        self.minor_axis = minor

    @classmethod
    def from_dict(cls, data, orient="items"):
        if orient == "minor":
            turned = {}
            for minor, frame in data.items():
                frame = pd.DataFrame(frame)
                for item in frame.columns:
                    turned.setdefault(item, {})[minor] = frame[item]
            data = {item: pd.DataFrame(cols) for item, cols in turned.items()}
        elif orient != "items":
            raise ValueError("orient must be 'items' or 'minor', not %r" % (orient,))
        return cls(data)

    @property
    def iloc(self):
        return _ILoc(self)

    @property
    def shape(self):
        return len(self.items), len(self.major_axis), len(self.minor_axis)

    def __getitem__(self, item):
        return self._frames[item]

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)

    def __repr__(self):
        return "<pd_Panel items=%d major=%d minor=%d>" % self.shape
