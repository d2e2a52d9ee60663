"""check_schemas.py DOCS: DOCS is a JSON list of {"doc", "schema"} (IS-04
schema file names, or "is07:" + an IS-07 one); prints each failure and exits
1 when any document fails."""

import json
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import nmos_schemas  # noqa: E402

failures = 0
for entry in json.load(open(sys.argv[1])):
    api, schema = ("is07", entry["schema"][5:]) if entry["schema"].startswith("is07:") else ("is04", entry["schema"])
    try:
        nmos_schemas.check(entry["doc"], api, schema)
    except Exception as error:  # noqa: BLE001
        failures += 1
        print("%s: %s\n%s" % (schema, str(error).splitlines()[0], json.dumps(entry["doc"])))
sys.exit(1 if failures else 0)
