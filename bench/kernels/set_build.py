items = list(range(1, 300001)) + list(range(300000, 0, -1)) + ['a', 'b', 'a']
print(len(set(items)))
