import json
records = []
for i in range(1, 200001):
    records.append({"id": i, "name": "record number " + str(i), "score": i + 0.25,
        "active": i % 2 == 0, "tags": ["alpha", "beta", "gamma"],
        "note": "a text field that pads each record out to about a quarter of a kilobyte of JSON text",
        "parts": [i, i + 1, i + 2]})
print(len(json.dumps(records, ensure_ascii=False)) // 10000000)
