"""What a user installs: the declared dependencies cover what the package imports.

Users install the package with the runtime requirements only (requirements/runtime.txt, which
pyproject.toml declares too). Every third-party import of the package's sources is read
statically and must be provided by a runtime requirement or by what it requires in turn; an
optional package (one only in requirements/dev.txt) is imported only where it is used, inside a
function, or inside a ``try`` that handles its ImportError: the package imports without it.
"""

import ast
import re
import shutil
import subprocess
import sys
import tarfile
import tomllib
from importlib import metadata
from pathlib import Path

import pytest
from packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parents[1]
SOURCE_ROOTS = (ROOT / "varnex_ts_libs", ROOT / "toplevel_modules")
# Optional boosters and the scikit-learn wrapper of Keras: each use handles its ImportError.
OPTIONAL = {"xgboost", "lightgbm", "scikeras"}


def _canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def _requirement_names(path):
    names = []
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            names.append(_canonical(Requirement(line).name))
    return names


RUNTIME = _requirement_names(ROOT / "requirements" / "runtime.txt")


def _own_top_names():
    """Top-level names the wheel installs: the package, the modules and packages beside it, and the
    short names the example application's package answers for its own modules."""
    names = {"varnex_ts_libs"}
    for path in (ROOT / "toplevel_modules").iterdir():
        if path.suffix == ".py" or (path / "__init__.py").exists():
            names.add(path.stem)
    init = next((ROOT / "varnex_ts_libs").rglob("public_cloud_IA_pipeline/__init__.py"))
    names |= {p.stem for p in init.parent.glob("*.py") if p.stem != "__init__"}
    return names


def _handles_import_error(handlers):
    for handler in handlers:
        types = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
        if handler.type is None or any(getattr(t, "id", None) in {"ImportError", "ModuleNotFoundError", "Exception"}
                                       for t in types):
            return True
    return False


def _imports(path):
    """(top-level name, guarded, line) of every absolute import of the file; guarded when it is
    inside a function or a ``try`` around it handles ImportError."""
    found = []

    def visit(node, guarded):
        guarded = guarded or isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
        for child in ast.iter_child_nodes(node):
            names = []
            if isinstance(child, ast.Import):
                names = [alias.name for alias in child.names]
            elif isinstance(child, ast.ImportFrom) and child.level == 0:
                names = [child.module]
            found.extend((name.split(".")[0], guarded, child.lineno) for name in names)
            if isinstance(child, ast.Try):
                inner = guarded or _handles_import_error(child.handlers)
                for stmt in child.body:
                    visit(ast.Module(body=[stmt], type_ignores=[]), inner)
                for part in (child.handlers, child.orelse, child.finalbody):
                    for stmt in part:
                        visit(ast.Module(body=[stmt], type_ignores=[]), guarded)
            else:
                visit(child, guarded)

    visit(ast.parse(path.read_text(), str(path)), False)
    return found


def _runtime_closure():
    """Canonical names of the runtime requirements and of every distribution they require, as
    installed here (requirements behind an extra are left out)."""
    seen, todo = set(), list(RUNTIME)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for text in metadata.requires(name) or []:
            req = Requirement(text)
            if req.marker is None or req.marker.evaluate({"extra": ""}):
                todo.append(_canonical(req.name))
    return seen


def _providers():
    """Top-level import name -> canonical names of the installed distributions that hold it (read
    from each distribution's file list, which also names compiled modules and packages)."""
    providers = {}
    for dist in metadata.distributions():
        tops = set((dist.read_text("top_level.txt") or "").split())
        for file in dist.files or []:
            top = file.parts[0]
            if len(file.parts) > 1 or top.endswith(".py") or ".cpython-" in top:
                tops.add(top.split(".")[0])
        for top in tops:
            providers.setdefault(top, set()).add(_canonical(dist.metadata["Name"]))
    return providers


def _third_party_imports():
    own = _own_top_names()
    imports = []
    for root in SOURCE_ROOTS:
        for path in sorted(root.rglob("*.py")):
            for name, guarded, line in _imports(path):
                if name not in own and name not in sys.stdlib_module_names:
                    imports.append((name, guarded, f"{path.relative_to(ROOT)}:{line}"))
    return imports


@pytest.mark.parametrize("source", ["pyproject.toml", "installed metadata"])
def test_declared_dependencies_are_the_runtime_requirements(source):
    if source == "pyproject.toml":
        texts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"]
    else:
        texts = metadata.requires("varnex_ts_libs") or []
    declared = [_canonical(Requirement(text).name) for text in texts]
    assert len(declared) == len(set(declared))
    assert set(declared) == set(RUNTIME), (
        f"only in {source}: {sorted(set(declared) - set(RUNTIME))}; "
        f"only in runtime.txt: {sorted(set(RUNTIME) - set(declared))}")


def test_installed_metadata_names_the_project():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    installed = metadata.metadata("varnex_ts_libs")
    assert (installed["Name"], installed["Version"]) == (project["name"], project["version"])
    assert installed["Requires-Python"] == project["requires-python"]


def test_every_import_is_a_runtime_requirement_or_guarded():
    closure = _runtime_closure()
    providers = _providers()
    imports = _third_party_imports()
    assert len(imports) > 100
    missing = []
    for name, guarded, where in imports:
        provided = providers.get(name, set()) & closure
        if name in OPTIONAL and guarded:
            continue
        if not provided:
            missing.append((name, where))
    assert not missing, f"imports not provided by the runtime requirements: {missing}"


@pytest.mark.parametrize("name", sorted(OPTIONAL))
def test_optional_packages_are_not_runtime_requirements(name):
    assert _canonical(name) not in RUNTIME


def _installed_files():
    return [Path(*file.parts) for file in metadata.files("varnex_ts_libs")]


def test_installed_package_holds_its_data_files():
    installed = {str(path) for path in _installed_files()}
    package = ROOT / "varnex_ts_libs"
    data = [str(path.relative_to(ROOT)) for path in package.rglob("*")
            if path.is_file() and path.suffix not in {".py", ".pyc"} and "__pycache__" not in path.parts]
    assert "varnex_ts_libs/utils/messages/messages_en.json" in data
    assert sorted(set(data) - installed) == []


def test_installed_files_are_modules_init_files_and_data():
    own = _own_top_names()
    stray = []
    for path in _installed_files():
        top = path.parts[0]
        if top == "..":  # the console scripts, in the environment's bin folder
            ok = path.parent.name == "bin"
        elif top.endswith(".dist-info"):
            ok = True
        else:
            name = top.split(".")[0]
            ok = (name in own and "tests" not in path.parts
                  and (path.suffix != ".py" or path.name == "__init__.py"))
        if not ok:
            stray.append(str(path))
    assert not stray, f"files that do not belong in the installed package: {stray}"


def test_console_scripts_name_functions_of_the_package():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    assert scripts
    for name, target in scripts.items():
        module, _, function = target.partition(":")
        source = ROOT.joinpath(*module.split(".")).with_suffix(".py")
        tree = ast.parse(source.read_text())
        assert function in {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}, name
    entry_points = {ep.name: ep.value for ep in metadata.distribution("varnex_ts_libs").entry_points
                    if ep.group == "console_scripts"}
    assert entry_points == scripts


def test_sdist_holds_the_tracked_files_and_no_build_products(tmp_path):
    """The sdist of a worked-in tree: its sources, none of the folders and files that builds,
    environments and runs leave in it."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("not a git checkout")
    tracked = {name for name in listed.stdout.split("\0") if name and (ROOT / name).is_file()}
    tree = tmp_path / "tree"
    for name in tracked:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    for junk in ("dist/varnex_ts_libs-0.1.0-cp311-cp311-linux_x86_64.whl", "dist/varnex_ts_libs-0.1.0.tar.gz",
                 "build/wheel/CMakeCache.txt", ".venv/pyvenv.cfg", "benchmarks/results/run.json",
                 "varnex_ts_libs/utils/__pycache__/score.cpython-311.pyc",
                 "varnex_ts_libs/utils/score.cpython-311-x86_64-linux-gnu.so"):
        (tree / junk).parent.mkdir(parents=True, exist_ok=True)
        (tree / junk).write_text("left by a build\n")
    out = tmp_path / "out"
    build = subprocess.run(
        [sys.executable, "-c", "import sys\nfrom scikit_build_core.build import build_sdist\n"
         "print(build_sdist(sys.argv[1]))", str(out)],
        cwd=tree, capture_output=True, text=True, timeout=600)
    assert build.returncode == 0, build.stderr[-3000:]
    with tarfile.open(out / build.stdout.split()[-1]) as sdist:
        members = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
    members = {name for name in members if not (tree / name).is_dir()}
    assert members - tracked == {"PKG-INFO"}
    assert tracked - members == set()


# Header-only libraries compiled into the extension modules: include root -> notice file in licenses/.
# RE2 is linked as the system's shared library and is not in the wheel.
NOTICES = {"Eigen": "Eigen.txt", "unsupported": "Eigen.txt", "Spectra": "Spectra.txt", "kissfft": "kissfft.txt",
           "nlohmann": "nlohmann-json.txt", "boost": "Boost.txt", "pybind11": "pybind11.txt", "numpy": "NumPy.txt",
           "re2": None, "sys": None}


def test_every_library_compiled_into_the_modules_has_its_notice():
    roots = set()
    for folder in ("src", "include", "bindings"):
        for path in (ROOT / "cpp" / folder).rglob("*"):
            if path.suffix in {".cpp", ".hpp", ".h"}:
                roots |= set(re.findall(r"^\s*#\s*include\s*<(\w+)/", path.read_text(), flags=re.M))
    assert "Eigen" in roots
    assert sorted(roots - set(NOTICES)) == [], "add the library's notice to licenses/ and to NOTICES"
    for root in roots:
        if NOTICES[root]:
            assert (ROOT / "licenses" / NOTICES[root]).is_file(), root


def test_installed_distribution_holds_the_licences():
    installed = {path.name for path in _installed_files() if "licenses" in path.parts}
    shipped = {path.name for path in (ROOT / "licenses").iterdir()}
    assert "MPL-2.0.txt" in shipped
    assert sorted(shipped - installed) == []
