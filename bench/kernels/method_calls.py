class Counter:
    def __init__(self):
        self.total = 0
        self.hits = 0

    def step(self, d):
        self.total = self.total + d
        self.hits += 1
        return self.total


objects = [Counter() for _ in range(100)]
for i in range(1, 30001):
    k = i % 3
    for o in objects:
        o.step(k)
total = 0
hits = 0
for o in objects:
    total += o.total
    hits += o.hits
print(str(total) + ' ' + str(hits))
