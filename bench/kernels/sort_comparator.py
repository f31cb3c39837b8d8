import functools

seed = 12345
items = []
for _ in range(100000):
    seed = (seed * 1103515245 + 12345) % 2147483648
    items.append(seed)
items.sort(key=functools.cmp_to_key(lambda a, b: (a < b) - (a > b)))
print(f"{items[0]} {items[49999]} {items[-1]}")
