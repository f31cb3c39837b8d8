a = []
for i in range(1, 200001):
    a.append(i)
print(len(a))
