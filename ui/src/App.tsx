import { Root } from './app/Root';
import { Startup } from './app/startup';

const startup = new Startup();

export function App() {
  return <Root startup={startup} />;
}
