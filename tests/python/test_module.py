"""The package as an editor and help() see it: docstrings, type stubs, the examples run."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys

import stagesim
from conftest import EXAMPLE

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent.parent / "examples" / "python"


def public(namespace):
    return {name for name in dir(namespace) if not name.startswith("_")}


def stub_names():
    stub = ast.parse((pathlib.Path(stagesim.__file__).parent / "__init__.pyi").read_text())
    names = {node.name: node for node in stub.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    members = {name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)
                      and not item.name.startswith("_")}
               for name, node in names.items() if isinstance(node, ast.ClassDef)}
    return set(names), members


def test_every_public_name_has_a_docstring_and_a_stub():
    names, members = stub_names()
    assert names == set(stagesim.__all__) == public(stagesim)
    for name in stagesim.__all__:
        thing = getattr(stagesim, name)
        assert len(inspect.getdoc(thing) or "") > 40, name
        if inspect.isclass(thing):
            assert members[name] == public(thing), name
            for member in public(thing):
                assert inspect.getdoc(getattr(thing, member)), f"{name}.{member}"
    assert set(stagesim.parameter_names()) <= members["Parameters"]


def test_the_examples_run(tmp_path):
    environment = dict(os.environ, MPLBACKEND="agg")
    figure = tmp_path / "response.png"
    subprocess.run([sys.executable, EXAMPLES / "plot_response.py", EXAMPLE, "-o", figure],
                   check=True, env=environment, timeout=300)
    assert figure.read_bytes().startswith(b"\x89PNG")
    tuned = tmp_path / "tuned.txt"
    subprocess.run([sys.executable, EXAMPLES / "tune_with_scipy.py", EXAMPLE, "--max-evaluations", "12",
                    "-o", tuned], check=True, env=environment, timeout=300, capture_output=True)
    p, q = stagesim.read_parameters(EXAMPLE), stagesim.read_parameters(tuned)
    assert (q.position_gain, q.velocity_gain) != (p.position_gain, p.velocity_gain)
    assert q.replace(position_gain=p.position_gain, velocity_gain=p.velocity_gain) == p
