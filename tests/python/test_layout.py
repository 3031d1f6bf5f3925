"""The package's modules import only downwards: no circle, and no layer reaches above itself."""

import ast
import pathlib

import ostrel

PACKAGE = pathlib.Path(ostrel.__file__).parent

# Lowest first. A module may import the modules of its own folder and of the
# layers before its own; joint and grid share a layer and know nothing of
# each other, and so do the two front ends, the command line and the
# scikit-learn estimator. Imports inside functions count too: they were how
# circles hid.
LAYERS = [
    {"_version", "datasets"},
    {"foundation"},
    {"plotting"},
    {"univariate"},
    {"joint", "grid"},
    {"api"},
    {"cli", "sklearn"},
    {"__init__", "__main__"},
]
RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names}


def _module_name(path):
    parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(["ostrel", *parts])


def _is_source_module(name):
    relative = pathlib.Path(*name.split(".")[1:])
    return (PACKAGE / relative).with_suffix(".py").is_file() or (
        PACKAGE / relative / "__init__.py"
    ).is_file()


def _imports(path, module):
    """The package's own source modules that `module` (at `path`) imports."""
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[: len(base) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            for alias in node.names:
                # "from . import x" imports the submodule x (or the compiled
                # core); any other name is read from the module itself.
                submodule = f"{target}.{alias.name}"
                if alias.name == "_core" or _is_source_module(submodule):
                    found.add(submodule)
                else:
                    found.add(target)
        elif isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
    return {
        name for name in found
        if (name == "ostrel" or name.startswith("ostrel.") and _is_source_module(name))
        and name != module
    }


def _graph():
    modules = {_module_name(path): path for path in PACKAGE.rglob("*.py")}
    return {name: _imports(path, name) for name, path in modules.items()}


def _layer(module):
    parts = module.split(".")
    return "__init__" if len(parts) == 1 else parts[1]


def test_every_module_belongs_to_a_layer():
    assert {_layer(module) for module in _graph()} <= set(RANK)


def test_modules_import_only_their_own_folder_and_lower_layers():
    upward = sorted(
        f"{module} -> {target}"
        for module, targets in _graph().items()
        for target in targets
        if _layer(target) != _layer(module) and RANK[_layer(target)] >= RANK[_layer(module)]
    )
    assert upward == []


def test_the_import_graph_has_no_circle():
    graph = _graph()
    state = {}

    def visit(module, path):
        state[module] = "open"
        for target in sorted(graph.get(module, ())):
            if state.get(target) == "open":
                raise AssertionError("import circle: " + " -> ".join([*path, module, target]))
            if target not in state:
                visit(target, [*path, module])
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [])
