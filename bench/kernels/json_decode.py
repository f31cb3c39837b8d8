import json
texts = []
for c in range(50):
    chunk = []
    for k in range(1, 4001):
        i = c * 4000 + k
        chunk.append({"id": i, "name": "record number " + str(i), "score": i * 0.25, "active": i % 2 == 0,
            "tags": ["alpha", "beta", "gamma"],
            "note": "a text field that pads each record out to about a quarter of a kilobyte of JSON text",
            "parts": [i, i + 1, i + 2]})
    texts.append(json.dumps(chunk, ensure_ascii=False))
count = 0
for t in texts:
    count += len(json.loads(t))
print(count)
