#!/usr/bin/env python3
"""dependency_cost.py DEB: what installing DEB with apt's defaults (recommended packages too) adds
to a minimal Debian (debootstrap's minbase: every package of priority required, and apt), from
this machine's package lists. Prints "COUNT KILOBYTES name name ..." and exits 0; exits 77 when
there are no package lists to read."""
import re
import subprocess
import sys


def stanzas(text):
    for block in text.split("\n\n"):
        fields = {}
        name = None
        for line in block.splitlines():
            if line.startswith((" ", "\t")) and name:
                fields[name] += "\n" + line
                continue
            name, _, value = line.partition(":")
            fields[name] = value.strip()
        if "Package" in fields:
            yield fields


def alternatives(field):
    """Each comma-separated item as a list of the package names it allows, in order."""
    for item in filter(None, (part.strip() for part in field.split(","))):
        yield [re.sub(r"[\s(:\[].*", "", choice.strip()) for choice in item.split("|")]


def main():
    deb = sys.argv[1]
    available = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True).stdout
    packages, providers = {}, {}
    for fields in stanzas(available):
        packages.setdefault(fields["Package"], fields)
        for provided in alternatives(fields.get("Provides", "")):
            providers.setdefault(provided[0], []).append(fields["Package"])
    if not packages:
        print("no package lists: run apt-get update", file=sys.stderr)
        return 77

    def resolve(choices, present):
        # The first alternative already there, else the first one that exists (a real
        # package, or a virtual one's first provider), as apt picks.
        for name in choices:
            if name in present:
                return None
        for name in choices:
            if name in packages:
                return name
            if name in providers:
                return providers[name][0]
        return None

    def close(start, present, kinds):
        result = set()
        queue = list(start)
        while queue:
            choices = queue.pop()
            name = resolve(choices, present | result)
            if name is None or name in result:
                continue
            result.add(name)
            for kind in kinds:
                queue.extend(alternatives(packages[name].get(kind, "")))
        return result

    required = [[name] for name, fields in packages.items() if fields.get("Priority") == "required"]
    minbase = close(required + [["apt"]], set(), ("Pre-Depends", "Depends"))

    control = subprocess.run(["dpkg-deb", "-f", deb, "Pre-Depends", "Depends", "Recommends"],
                             capture_output=True, text=True, check=True).stdout
    fields = next(stanzas("Package: this\n" + control))
    wanted = []
    for kind in ("Pre-Depends", "Depends", "Recommends"):
        wanted.extend(alternatives(fields.get(kind, "")))
    added = close(wanted, minbase, ("Pre-Depends", "Depends", "Recommends")) - minbase
    kilobytes = sum(int(packages[name].get("Installed-Size", "0") or 0) for name in added)
    print(len(added), kilobytes, " ".join(sorted(added)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
