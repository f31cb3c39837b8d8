text = 'Grüße aus Köln: naïve café, déjà vu; plain words and more plain words. ' * 14000
accents = 0
blanks = 0
n = len(text)
for i in range(n):
    c = text[i]
    if c == 'é':
        accents += 1
    if c == ' ':
        blanks += 1
print(str(n) + ' ' + str(accents) + ' ' + str(blanks))
