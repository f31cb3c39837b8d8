import json
chunk = []
for i in range(1, 4001):
    chunk.append({"id": i, "name": "record number " + str(i), "score": i + 0.25, "active": i % 2 == 0,
        "tags": ["alpha", "beta", "gamma"],
        "note": "a text field that pads each record out to about a quarter of a kilobyte of JSON text",
        "parts": [i, i + 1, i + 2]})
texts = [json.dumps(chunk, ensure_ascii=False) for _ in range(50)]
count = 0
for t in texts:
    count += len(json.loads(t))
print(count)
