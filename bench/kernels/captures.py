scale = 3
total = 0
f = lambda x: (x * scale) % 11
for i in range(1, 1000001):
    total += f(i)
print(total)
