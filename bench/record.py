"""record.py CASE SERVER ROUND OUTPUT: prints one JSON line of results.

OUTPUT is what a load generator printed: its JSON object, or an error text that becomes the
row's "error".
"""
import json
import sys

case, server, rnd, text = sys.argv[1:5]
try:
    row = json.loads(text)
except ValueError:
    row = {"error": text.strip()[-300:] or "no output"}
row.update(case=case, server=server, round=int(rnd))
print(json.dumps(row))
