"""Checks NMOS documents against the AMWA API schemas of ../shared/nmos/ with
python3-jsonschema; the schemas' relative $refs resolve in their own folder."""

import json
import os
import warnings

import jsonschema

SHARED = os.environ.get("ORVEX_NMOS_SCHEMAS",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "nmos"))
if not os.path.isdir(SHARED):
    SHARED = "/work/shared/nmos"
FOLDERS = {"is04": "is-04-v1.3.x/APIs/schemas", "is05": "is-05-v1.1.x/APIs/schemas",
           "is07": "is-07-v1.0.x/APIs/schemas", "is08": "is-08-v1.0.x/APIs/schemas"}


def check(document, api, schema):
    """Raises jsonschema.ValidationError when the document does not pass."""
    folder = os.path.join(SHARED, FOLDERS[api])
    with open(os.path.join(folder, schema)) as f:
        loaded = json.load(f)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        resolver = jsonschema.RefResolver(base_uri="file://" + folder + "/", referrer=loaded)
        jsonschema.Draft4Validator(loaded, resolver=resolver).validate(document)
