"""The module's main job, end to end: a recorded payload becomes canonical JSON and its hash."""
import json

import vessa_core

# A payload as an instrumented call might record it: keys in any order, any layout.
recorded = '{ "status": 200, "body": {"user": "ada", "tags": ["a", "b"]}, "latency_ms": 12.50 }'

canonical, value_hash = vessa_core.normalize_and_hash(recorded)
print("canonical :", canonical)
print("value hash:", value_hash)

# Layout and key order do not matter: the same content gives the same hash.
reordered = json.dumps(json.loads(recorded), indent=2, sort_keys=False)
assert vessa_core.deterministic_hash(reordered) == value_hash
print("same hash for a re-indented copy: yes")
