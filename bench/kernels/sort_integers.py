seed = 12345
items = []
for _ in range(300000):
    seed = (seed * 1103515245 + 12345) % 2147483648
    items.append(seed)
items.sort()
print(f"{items[0]} {items[149999]} {items[-1]}")
