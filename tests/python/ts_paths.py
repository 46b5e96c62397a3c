"""Paths the trailsift tests share, under a module name of their own.

pytest runs this directory together with tests/e2e, whose conftest is also a module named
`conftest`, so test modules never import names from `conftest`; they take them from here.
"""
import os
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("KYV_BUILD_DIR", REPO / "build"))
PYTHON = "/usr/bin/python3"
SINK_SCRIPT = REPO / "tools" / "bulk_sink" / "bulk_sink.py"
