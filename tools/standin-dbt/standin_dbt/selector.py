"""dbt's node selection: methods, graph operators, intersections and indirect test selection."""

import fnmatch
import re

SELECTABLE = ("model", "seed", "snapshot", "test", "source")


def _flatten(fqn):
    parts = []
    for part in fqn:
        parts.extend(part.split("."))
    return parts


def fqn_matches(fqn, path, versioned=False):
    """dbt's fqn: method on one fqn: the node's own name (a versioned model's name, or its name and
    version joined by "." or "_"), or a prefix of its dotted name."""
    if not fqn:
        return True
    if versioned and len(fqn) >= 2:
        if path == fqn[-2] or "_".join(fqn[-2:]) == "_".join(path.split(".")[-2:]):
            return True
    elif path == fqn[-1] or fnmatch.fnmatchcase(fqn[-1], path):
        return True
    parts = path.split(".")
    flat = _flatten(fqn)
    if len(flat) < len(parts):
        return False
    return all(fnmatch.fnmatchcase(flat[i], p) for i, p in enumerate(parts))


def _fqn_method(node, value):
    versioned = getattr(node, "version", None) is not None
    if fqn_matches(node.fqn, value, versioned):
        return True
    return len(node.fqn) > 1 and fqn_matches(node.fqn[1:], value, versioned)


def _path_method(node, value):
    path = node.original_file_path
    value = value.rstrip("/")
    return path == value or path.startswith(value + "/") or fnmatch.fnmatchcase(path, value)


def _atom_matches(node, atom):
    if ":" in atom:
        method, value = atom.split(":", 1)
    else:
        method, value = ("path" if "/" in atom or atom.endswith((".sql", ".csv", ".yml")) else "fqn"), atom
    if method == "fqn":
        return node.resource_type != "source" and _fqn_method(node, value)
    if method == "path":
        return _path_method(node, value)
    if method == "resource_type":
        return node.resource_type == value
    if method == "source":
        if node.resource_type != "source":
            return False
        parts = value.split(".")
        names = [node.package_name, node.source_name, node.name]
        if len(parts) == 1:
            return fnmatch.fnmatchcase(node.source_name, parts[0])
        if len(parts) == 2:
            return fnmatch.fnmatchcase(node.source_name, parts[0]) and fnmatch.fnmatchcase(node.name, parts[1])
        return all(fnmatch.fnmatchcase(a, b) for a, b in zip(names, parts)) and len(parts) == 3
    if method == "tag":
        return value in (node.config.get("tags") or [])
    if method == "test_type":
        if node.resource_type != "test":
            return False
        return (value == "generic") == (node.test_metadata is not None)
    if method.startswith("config."):
        return str(node.config.get(method[len("config."):])) == value
    if method == "unique_id":
        return node.unique_id == value
    raise SelectionError(f"'{method}' is not a valid method name")


class SelectionError(Exception):
    pass


GRAPH = re.compile(r"^(@)?(\d*\+)?(.*?)(\+\d*)?$")


class Graph:
    def __init__(self, nodes):
        self.nodes = nodes
        self.parents = {uid: [p for p in n.depends_nodes if p in nodes] for uid, n in nodes.items()}
        self.children = {uid: [] for uid in nodes}
        for uid, parents in self.parents.items():
            for parent in parents:
                self.children[parent].append(uid)

    def walk(self, start, edges, depth):
        seen = set()
        frontier = [(uid, 0) for uid in start]
        while frontier:
            uid, level = frontier.pop()
            if depth is not None and level >= depth:
                continue
            for nxt in edges.get(uid, []):
                if nxt not in seen:
                    seen.add(nxt)
                    frontier.append((nxt, level + 1))
        return seen


def _depth(text):
    digits = text.strip("+")
    return int(digits) if digits else None


def select_one(graph, criterion):
    """The ids one space-free selector picks (commas intersect its parts)."""
    chosen = None
    for part in criterion.split(","):
        if not part:
            continue
        match = GRAPH.match(part)
        at, up, atom, down = match.group(1), match.group(2), match.group(3), match.group(4)
        base = {uid for uid, node in graph.nodes.items() if _atom_matches(node, atom)}
        found = set(base)
        if up:
            found |= graph.walk(base, graph.parents, _depth(up))
        if down or at:
            below = graph.walk(base, graph.children, _depth(down) if down else None)
            found |= below
            if at:
                found |= graph.walk(below, graph.parents, None)
        chosen = found if chosen is None else chosen & found
    return chosen or set()


def select(nodes, selects, excludes, indirect="eager"):
    graph = Graph(nodes)
    if selects:
        chosen = set()
        for criterion in selects:
            chosen |= select_one(graph, criterion)
    else:
        chosen = {uid for uid, n in nodes.items() if n.resource_type != "source"}
    excluded = set()
    for criterion in excludes or []:
        excluded |= select_one(graph, criterion)
    chosen -= excluded
    # Tests follow the nodes they test.
    if indirect != "empty":
        for uid, node in nodes.items():
            if node.resource_type != "test" or uid in chosen or uid in excluded:
                continue
            parents = [p for p in node.depends_nodes if p in nodes]
            if not parents:
                continue
            picked = [p for p in parents if p in chosen]
            if indirect == "eager" and picked:
                chosen.add(uid)
            elif indirect in ("cautious", "buildable") and len(picked) == len(parents):
                chosen.add(uid)
    return chosen
