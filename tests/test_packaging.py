"""The installed distribution: its name, the typed package and the native module's stub."""
import ast
import importlib.metadata
import pathlib

import qelvarnLib

import qelvarn


def _stub_tree():
    stub = pathlib.Path(qelvarnLib.__file__).with_name("qelvarnLib.pyi")
    assert stub.is_file(), "the stub is installed beside the native module"
    return ast.parse(stub.read_text())


def _public(names):
    return {n for n in names if not n.startswith("__")}


def test_distribution_is_named_qelvarn_and_ships_py_typed():
    dist = importlib.metadata.distribution("qelvarn")
    assert qelvarn.__version__ == dist.version
    files = {str(f) for f in dist.files}
    assert "qelvarn/py.typed" in files
    assert "qelvarnLib.pyi" in files


def test_stub_names_every_member_of_the_native_module():
    tree = _stub_tree()
    top = {node.name: node for node in tree.body
           if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    attributes = {node.target.id for node in tree.body
                  if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)}
    module_names = {n for n in _public(dir(qelvarnLib)) if not n.startswith("_")}
    assert module_names - {"FileNotFoundError"} <= set(top) | attributes
    for cls_name in ("FingerprintStore", "FPSearchEngineBase"):
        cls = getattr(qelvarnLib, cls_name)
        # Private members (one underscore) are the package's own calls; pybind's
        # conduit is not ours.
        native = {n for n in vars(cls) if n == "__init__" or not n.startswith("__")
                  and not n.startswith("_pybind11")}
        stubbed = {node.name for node in top[cls_name].body if isinstance(node, ast.FunctionDef)}
        assert native == stubbed, cls_name


def test_stub_keyword_names_match_the_binding():
    # Keyword arguments are what callers may rely on; the stub must not invent or miss one.
    tree = _stub_tree()
    init = next(n for n in ast.walk(tree) if isinstance(n, ast.ClassDef)
                and n.name == "FingerprintStore").body
    stub_init = next(n for n in init if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    stub_args = [a.arg for a in stub_init.args.args][1:]
    doc = qelvarnLib.FingerprintStore.__init__.__doc__
    native_args = [p.split(":")[0].strip() for p in doc[doc.index("(") + 1:doc.index(")")]
                   .split(",")][1:]
    assert stub_args == native_args

