"""Every deliverable in the checkout is importable as an extension module,
from the installed package when the suite runs against the install."""
import importlib
import os
import pathlib

import pytest

from support.deliverables import DELIVERABLES, REPO

# Deliverables whose import opens the local market (through the research
# module's data proxy): imported over the sample market.
READS_MARKET = {
    "corvane.mod.loomtide.research.studydesk",
    "corvane.mod.loomtide.modules.qdcelery_utils.Ratiometer",
    "corvane.mod.loomtide.modules.qdcelery_utils.daybook",
    "corvane.mod.loomtide.modules.qdcelery_utils.RatiometerLT",
    "corvane.mod.loomtide.modules.qdcelery_utils.holdingkit",
    "corvane.mod.analyser.mod",
    "corvane.mod.tradeapi.api.contractdesk",
}


def test_deliverables_found():
    assert "corvane.mod.stock.order" in DELIVERABLES


@pytest.mark.parametrize("name", DELIVERABLES)
def test_deliverable_imports(name, request):
    if name in READS_MARKET:
        request.getfixturevalue("quickfeed")
    mod = importlib.import_module(name)
    path = pathlib.Path(mod.__file__).resolve()
    assert path.suffix == ".so", path
    if os.environ.get("CORVANE_TEST_INSTALLED"):
        assert REPO not in path.parents, "%s imported from the checkout, not the install" % name
