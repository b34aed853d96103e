<?php
// The PHP peer of our /getxml: opens the database named by the POST field
// `database` with PDO, runs the statement in `sql` and answers the rows in
// the same XML document as our server (CRLF line ends, one element a field).
$database = $_POST['database'] ?? '';
$sql = $_POST['sql'] ?? '';
try {
    if ($database === 'demo') {
        $pdo = new PDO('sqlite:' . getenv('BENCH_SQLITE_PATH'));
    } elseif ($database === 'velmora_bench') {
        $pdo = new PDO(getenv('BENCH_MYSQL_DSN'), getenv('BENCH_MYSQL_USER'),
                       getenv('BENCH_MYSQL_PASSWORD'));
    } else {
        http_response_code(400);
        echo "unknown database\r\n";
        return;
    }
    $out = "<ListData>\r\n";
    foreach ($pdo->query($sql, PDO::FETCH_ASSOC) as $row) {
        $out .= "<Record>\r\n";
        foreach ($row as $name => $value) {
            $out .= "<$name>" . htmlspecialchars((string)$value, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8')
                  . "</$name>\r\n";
        }
        $out .= "</Record>\r\n";
    }
    $out .= "</ListData>\r\n";
    header('Content-Type: text/html');
    echo $out;
} catch (PDOException $e) {
    http_response_code(500);
    echo htmlspecialchars($e->getMessage()), "\r\n";
}
