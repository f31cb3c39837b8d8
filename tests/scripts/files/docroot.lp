<?rorar= file_exists('root/hello.txt') ?> <?rorar= file_exists('/root/hello.txt') ?> <?rorar= file_exists('../paths.cases') ?> <?rorar= directory_list('/root/sub') ?>
